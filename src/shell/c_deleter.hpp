// Ownership of a C library's handle: std::unique_ptr<T, CDeleter<T, free_function>>.
#pragma once

namespace kurlo::shell {

template <class T, auto F>
struct CDeleter {
  void operator()(T* p) const {
    if (p) F(p);
  }
};

}  // namespace kurlo::shell
