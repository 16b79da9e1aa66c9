// Registration functions of the pyzarvo entry points, one per binding file.
#pragma once

#include <nanobind/nanobind.h>

namespace zarvo::py {

void bind_stream_process(nanobind::module_& m);
void bind_single_stages(nanobind::module_& m);
void bind_configure(nanobind::module_& m);
void bind_obo(nanobind::module_& m);
void bind_object_post(nanobind::module_& m);
void bind_dqz_results(nanobind::module_& m);
void bind_index(nanobind::module_& m);
void bind_metrics(nanobind::module_& m);

}  // namespace zarvo::py
