// Process-wide state that is never destroyed. The simulator link closes itself from a static
// destructor at exit, after this layer's own function-local statics would already be gone; state
// built in place here stays usable until the process ends (the system reclaims its descriptors).
#pragma once

#include <new>
#include <utility>

namespace kelvo::ipc {

template <class T>
class Immortal {
  public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kelvo::ipc
