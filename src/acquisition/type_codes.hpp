// Type codes: one text per point, "0" for a model input, "1" for a measured model output, any
// other code for a point that is only carried along. Points are picked by position alone.
#pragma once

#include "acquisition/text.hpp"

namespace corvane {

// `list(enumerate(types.split(",")))`: the (position, code) pairs of a type text.
inline py::list coded_positions(py::handle types) { return enumerate_list(split_text(types, ',')); }

// Calls `take(position)` for every pair of `pairs`, in order, whose code equals `code` as the
// host compares them (the whole text, nothing trimmed); `position` is the pair's int.
template <class Take>
void for_each_coded(const py::list& pairs, const char* code, Take&& take) {
  for (py::handle pair : pairs) {
    if (equals_text(pair[py::int_(1)], code)) take(py::object(pair[py::int_(0)]));
  }
}

}  // namespace corvane
