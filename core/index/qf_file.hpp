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

// Writes the filter to `filename`; returns 544 + total_size_in_bytes. Throws QfError on failure.
uint64_t qf_serialize(const QF* qf, const char* filename);

// Loads `filename` into the empty handle `qf`; returns 544 + total_size_in_bytes. Throws QfError
// on failure (the handle stays empty).
uint64_t qf_deserialize(QF* qf, const char* filename);

void qf_get_dqz_record(const QF* qf, char* dest);         // dest: at least 80 bytes
void qf_set_dqz_record(QF* qf, const char* record);       // cut at 79 characters
void qf_get_dqz_objname(const QF* qf, char* dest);        // dest: at least 256 bytes
void qf_set_dqz_objname(QF* qf, const char* objname);     // cut at 255 characters
uint32_t qf_get_dqz_nmers_pri(const QF* qf);
uint32_t qf_get_dqz_nmers_ext(const QF* qf);
void qf_set_dqz_nmers_pri(QF* qf, uint32_t n);
void qf_set_dqz_nmers_ext(QF* qf, uint32_t n);
void qf_get_sha256_pri(const QF* qf, uint8_t* dest);      // 32 bytes
void qf_get_sha256_ext(const QF* qf, uint8_t* dest);
void qf_set_sha256_pri(QF* qf, const uint8_t* src);
void qf_set_sha256_ext(QF* qf, const uint8_t* src);

// MurmurHash2, 64-bit variant 64A.
uint64_t MurmurHash64A(const void* key, int len, uint32_t seed);

// Thomas Wang's 64-bit integer mix, masked after each step: a bijection on 0..mask.
uint64_t hash_64(uint64_t key, uint64_t mask);

}  // namespace zarvo::index
