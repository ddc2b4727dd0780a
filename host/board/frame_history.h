// The frames a board has sent, the last `capacity` of them, oldest first:
// a fixed ring whose places keep their storage, so that recording a frame
// allocates nothing once the ring is set up (on the first frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace vornix::board {

class FrameHistory {
public:
    // Each place is sized for a frame of frame_bytes; a longer one grows it.
    FrameHistory(size_t capacity, size_t frame_bytes) : capacity_(capacity), frame_bytes_(frame_bytes) {}

    void push(std::span<const uint8_t> frame)
    {
        if (places_.empty()) {
            places_.resize(capacity_);
            for (std::vector<uint8_t>& p : places_) {
                p.reserve(frame_bytes_);
            }
        }
        places_[(first_ + size_) % capacity_].assign(frame.begin(), frame.end());
        if (size_ < capacity_) {
            size_++;
        } else {
            first_ = (first_ + 1) % capacity_;
        }
    }
    void clear() { first_ = size_ = 0; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<uint8_t>& operator[](size_t i) const { return places_[(first_ + i) % capacity_]; }
    const std::vector<uint8_t>& front() const { return (*this)[0]; }
    const std::vector<uint8_t>& back() const { return (*this)[size_ - 1]; }

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::vector<uint8_t>;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::vector<uint8_t>*;
        using reference = const std::vector<uint8_t>&;
        Iterator() = default;
        Iterator(const FrameHistory* h, size_t i) : h_(h), i_(i) {}
        const std::vector<uint8_t>& operator*() const { return (*h_)[i_]; }
        const std::vector<uint8_t>* operator->() const { return &(*h_)[i_]; }
        Iterator& operator++()
        {
            i_++;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator was = *this;
            i_++;
            return was;
        }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        const FrameHistory* h_ = nullptr;
        size_t i_ = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size_}; }

private:
    size_t capacity_;
    size_t frame_bytes_;
    std::vector<std::vector<uint8_t>> places_;
    size_t first_ = 0;
    size_t size_ = 0;
};

} // namespace vornix::board
