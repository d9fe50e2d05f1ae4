// Uniform real numbers for the tests: the same values, draw for draw, as the standard library's
// std::uniform_real_distribution gives on this system, without the two long double logarithms
// its generate_canonical takes for every number when the tests are compiled unoptimised (up to a
// third of some programs' time).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace qktest {

template <class T>
class UniformReal {
 public:
  using result_type = T;

  explicit UniformReal(T a = T(0), T b = T(1)) : a_(a), b_(b) {}

  T a() const { return a_; }
  T b() const { return b_; }

  template <class G>
  T operator()(G& g) const {
    return Canonical(g) * (b_ - a_) + a_;
  }

 private:
  // A number in [0, 1) from as many of the generator's draws as T's digits need, in the
  // standard library's order and arithmetic.
  template <class G>
  static T Canonical(G& g) {
    static const long double r = static_cast<long double>(G::max()) - static_cast<long double>(G::min()) + 1.0L;
    static const size_t log2r = size_t(std::log(r) / std::log(2.0L));
    static const size_t draws =
        std::max<size_t>(1, (size_t(std::numeric_limits<T>::digits) + log2r - 1) / log2r);
    T sum = T(0), scale = T(1);
    for (size_t k = draws; k != 0; --k) {
      sum += T(g() - G::min()) * scale;
      scale *= r;
    }
    const T x = sum / scale;
    return x >= T(1) ? std::nextafter(T(1), T(0)) : x;
  }

  T a_, b_;
};

}  // namespace qktest
