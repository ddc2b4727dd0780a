#include "tools/vornix/conform/buffer_layout.h"

#include <algorithm>

namespace vornix::conform {

const char* layout_name(Layout layout)
{
    switch (layout) {
    case Layout::Even: return "even";
    case Layout::OnesFirst: return "ones first";
    case Layout::Odd: return "odd";
    case Layout::Empties: return "empties";
    case Layout::Random: return "random";
    }
    return "?";
}

namespace {

// `parts` near-equal lengths summing to `length`.
std::vector<UINT> even(size_t length, size_t parts)
{
    std::vector<UINT> out(parts, UINT(length / parts));
    for (size_t i = 0; i < length % parts; i++) {
        out[i]++;
    }
    return out;
}

// Each entry as asked while the bytes last; the last buffer takes the rest.
std::vector<UINT> with_rest(std::vector<UINT> wanted, size_t length)
{
    size_t left = length;
    for (size_t i = 0; i + 1 < wanted.size(); i++) {
        wanted[i] = UINT(std::min<size_t>(wanted[i], left));
        left -= wanted[i];
    }
    wanted.back() = UINT(left);
    return wanted;
}

} // namespace

std::vector<UINT> buffer_layout(Layout layout, size_t length, size_t buffers, std::mt19937& rng)
{
    buffers = std::max<size_t>(buffers, 1);
    std::vector<UINT> wanted(buffers, 0);
    switch (layout) {
    case Layout::Even:
        return even(length, buffers);
    case Layout::OnesFirst:
        std::fill(wanted.begin(), wanted.end(), 1u);
        return with_rest(wanted, length);
    case Layout::Odd:
        for (size_t i = 0; i < buffers; i++) {
            wanted[i] = UINT(2 * i + 1);
        }
        return with_rest(wanted, length);
    case Layout::Empties: {
        // Empty at the start, at every odd place and at the end; the bytes
        // shared among the rest.
        if (buffers == 1) {
            return {UINT(length)};
        }
        std::vector<size_t> full;
        for (size_t i = 0; i < buffers; i++) {
            bool empty = i == 0 || i % 2 == 1 || (i == buffers - 1 && buffers > 2);
            if (!empty) {
                full.push_back(i);
            }
        }
        if (full.empty()) {
            full.push_back(buffers - 1);
        }
        std::vector<UINT> shares = even(length, full.size());
        for (size_t k = 0; k < full.size(); k++) {
            wanted[full[k]] = shares[k];
        }
        return wanted;
    }
    case Layout::Random:
        for (size_t i = 0; i + 1 < buffers; i++) {
            // Mostly short pieces, now and then an empty one or a long one.
            std::uniform_int_distribution<int> kind(0, 9);
            int k = kind(rng);
            wanted[i] = k == 0 ? 0 : k == 9 ? UINT(std::uniform_int_distribution<size_t>(0, length)(rng))
                                            : UINT(std::uniform_int_distribution<size_t>(1, 64)(rng));
        }
        return with_rest(wanted, length);
    }
    return {UINT(length)};
}

} // namespace vornix::conform
