#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace rovak {

// Allocator for buffers of bytes that are filled right after they are sized: a
// file read into them, text decoded into them. Two things a plain vector costs
// such buffers are avoided:
//  - resizing does not zero-fill the new elements (`construct` with no value
//    default-initialises), so a 32 MiB save is not written once with zeros
//    before it is written with its bytes;
//  - a large buffer is aligned to and advised for huge pages, so filling it
//    takes one page fault per 2 MiB instead of one per 4 KiB. Where the kernel
//    has no huge pages to give, the advice is simply not followed.
template <typename T>
class ByteBufferAllocator {
public:
    using value_type = T;

    ByteBufferAllocator() noexcept = default;
    template <typename U>
    ByteBufferAllocator(const ByteBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        void* p = nullptr;
        if (bytes >= HUGE_FROM) {
            const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            p = std::aligned_alloc(HUGE_PAGE, rounded);
            if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes == 0 ? 1 : bytes);
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // Default-initialise: for bytes, leave them as they are.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const ByteBufferAllocator&, const ByteBufferAllocator&) noexcept { return true; }

private:
    static constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
    // Below this the rounding up to whole huge pages would cost more than it saves.
    static constexpr std::size_t HUGE_FROM = 8 * HUGE_PAGE;
};

}  // namespace rovak
