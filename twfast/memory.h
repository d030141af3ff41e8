// Large engine buffers: reserved huge pages where the system has them, otherwise
// anonymous mappings aligned to 2 MiB and offered to the kernel for transparent huge
// pages, so the scratchpad and the dataset cost few TLB entries.
#pragma once

#include <cstddef>
#include <utility>

namespace twfast {

// Owns one mapping; zero-filled when made, unmapped when dropped.
class MappedBuffer {
public:
    MappedBuffer() = default;
    MappedBuffer(MappedBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedBuffer& operator=(MappedBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer() { release(); }

    // An empty buffer when the memory cannot be had.
    static MappedBuffer allocate(std::size_t bytes) noexcept;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release() noexcept;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace twfast
