// One registration function per family; module.cpp calls them in order.
#pragma once

#include <nanobind/nanobind.h>

namespace lumo::py {

void register_adjacency(nanobind::module_& m);
void register_normalization(nanobind::module_& m);
void register_modeling(nanobind::module_& m);
void register_door(nanobind::module_& m);
void register_trajectory(nanobind::module_& m);
void register_nesting(nanobind::module_& m);

}  // namespace lumo::py
