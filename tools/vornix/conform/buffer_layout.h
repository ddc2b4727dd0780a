// How a case cuts a frame into the buffers of its packet: exactly the
// number of buffers asked for, summing to the frame's length, in one of a
// few shapes that meet the gather's edges (one-byte buffers, odd lengths
// that leave a byte to carry in word mode, empty buffers at the start, in
// the middle and at the end).
#pragma once

#include <random>
#include <vector>

#include "driver/platform/ndis.h"

namespace vornix::conform {

enum class Layout { Even, OnesFirst, Odd, Empties, Random };
constexpr Layout kLayouts[] = {Layout::Even, Layout::OnesFirst, Layout::Odd, Layout::Empties, Layout::Random};
const char* layout_name(Layout layout);

// `buffers` lengths (at least 1) summing to `length`.
std::vector<UINT> buffer_layout(Layout layout, size_t length, size_t buffers, std::mt19937& rng);

} // namespace vornix::conform
