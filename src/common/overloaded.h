// A visitor made of lambdas, one for each alternative of a variant.
#pragma once

namespace qv {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace qv
