// Index files, the dqz metadata fields and the two key transforms.
//
// File layout: the 544-byte metadata record (quotient_filter_metadata) followed by exactly
// total_size_in_bytes bytes of blocks, little-endian, nothing before or after. Saving writes a
// temporary file next to the target and renames it over the name, so the file is always either the
// old or the new index. Loading checks the record's geometry against the file before trusting it.
#pragma once

#include <cstdint>

#include "index/qf.hpp"

namespace zarvo::index {

// qf_serialize() :
//   Writes the filter to `filename` (a temporary file beside it, then renamed over it; an
//   existing file keeps its permission bits).
//   @return : 544 + total_size_in_bytes. Throws QfError when the file cannot be written or
//             replaced (the temporary file is removed; an existing index stays as it was).
uint64_t qf_serialize(const QF* qf, const char* filename);

// qf_deserialize() :
//   Loads `filename` into `qf`.
//   Precondition : `qf` is empty (it is overwritten, not released).
//   @return : 544 + total_size_in_bytes. Throws QfError (the handle stays empty) for a name of
//             256 bytes or more, a file that cannot be opened or read or is no regular file, a
//             record from a machine of the other endianness, a geometry that does not match the
//             file's size, or failed allocation.
uint64_t qf_deserialize(QF* qf, const char* filename);

// The dqz fields of the metadata record. The text fields hold up to 79 (record) and 255 (object
// name) bytes, NUL-padded: setters stop at the first NUL and cut longer texts; getters write the
// field and a terminating NUL to `dest`.
void qf_get_dqz_record(const QF* qf, char* dest);         // dest: at least 80 bytes
void qf_set_dqz_record(QF* qf, const char* record);
void qf_get_dqz_objname(const QF* qf, char* dest);        // dest: at least 256 bytes
void qf_set_dqz_objname(QF* qf, const char* objname);
uint32_t qf_get_dqz_nmers_pri(const QF* qf);
uint32_t qf_get_dqz_nmers_ext(const QF* qf);
void qf_set_dqz_nmers_pri(QF* qf, uint32_t n);
void qf_set_dqz_nmers_ext(QF* qf, uint32_t n);
// The two digests, 32 bytes each from `src` / into `dest`.
void qf_get_sha256_pri(const QF* qf, uint8_t* dest);
void qf_get_sha256_ext(const QF* qf, uint8_t* dest);
void qf_set_sha256_pri(QF* qf, const uint8_t* src);
void qf_set_sha256_ext(QF* qf, const uint8_t* src);

// MurmurHash64A() :
//   MurmurHash2, 64-bit variant 64A, of the `len` bytes at `key`.
//   @return : the hash (the key transform of QF_HASH_DEFAULT takes it modulo the range).
uint64_t MurmurHash64A(const void* key, int len, uint32_t seed);

// hash_64() :
//   Thomas Wang's 64-bit integer mix, masked after each step (the QF_HASH_INVERTIBLE transform).
//   @return : the mixed key, a bijection on 0..mask.
uint64_t hash_64(uint64_t key, uint64_t mask);

}  // namespace zarvo::index
