// A first-in, first-out queue in one buffer that is made once and reused: pushing and
// popping touch the heap only when the queue outgrows every size it had before. The
// simulated board runs on its caller's thread (inside hid_write, on a board's API
// thread), which must not call malloc or free in steady state. Slots are constructed
// when first used, so a large ring costs address space but no memory until it fills.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace boardsim {

template <class T>
class Ring final {
  public:
    explicit Ring(size_t capacity)
        : capacity_(capacity > 0 ? capacity : 1), slots_(allocate(capacity_)) {}
    ~Ring() { release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    // From the oldest (0) to the newest (size() - 1).
    T& operator[](size_t i) { return slots_[(first_ + i) % capacity_]; }
    const T& operator[](size_t i) const { return slots_[(first_ + i) % capacity_]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    // The slot the next element goes into, in place: its old contents (and whatever
    // buffers they own) are reused. The queue grows when it is full.
    T& pushSlot() {
        if (count_ == capacity_) {
            grow();
        }
        // Slots are taken in index order from 0, so the next one is at most one past the
        // constructed ones.
        const size_t at = (first_ + count_) % capacity_;
        if (at == constructed_) {
            new (&slots_[at]) T();
            ++constructed_;
        }
        ++count_;
        return slots_[at];
    }
    void push_back(T value) { pushSlot() = std::move(value); }
    void pop_front() {
        first_ = (first_ + 1) % capacity_;
        --count_;
    }
    void clear() {
        first_ = 0;
        count_ = 0;
    }

  private:
    static T* allocate(size_t n) { return std::allocator<T>().allocate(n); }

    void release() {
        for (size_t i = 0; i < constructed_; ++i) {
            slots_[i].~T();
        }
        std::allocator<T>().deallocate(slots_, capacity_);
    }

    void grow() {
        T* larger = allocate(capacity_ * 2);
        for (size_t i = 0; i < count_; ++i) {
            new (&larger[i]) T(std::move((*this)[i]));
        }
        release();
        capacity_ *= 2;
        slots_ = larger;
        constructed_ = count_;
        first_ = 0;
    }

    size_t capacity_;
    T* slots_;
    size_t constructed_ = 0;  // slots 0 .. constructed_ - 1 hold live objects
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace boardsim
