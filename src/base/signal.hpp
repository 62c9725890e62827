#pragma once
// A one-way signal that can be raised any number of times and takes effect once (the quit request).

#include <stop_token>

namespace qx {

class Signal {
 public:
  // Raises the signal; true only for the call that actually raised it.
  bool close() noexcept { return source_.request_stop(); }
  bool closed() const noexcept { return source_.stop_requested(); }
  // A token that is stopped once the signal is raised, for waits and callbacks.
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace qx
