#pragma once

namespace drive {

// An overload set of lambdas for std::visit. Visiting a variant with one that lacks a case for an
// alternative does not compile, so a new alternative is met at every site that dispatches on it.
template<typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template<typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}
