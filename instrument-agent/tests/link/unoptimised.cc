// Built without optimisation in every build, and run: a standard-library
// function that the headers define inline, called out of line here, has to
// link beside the static runtime's own copy of it (mingw-w64's libstdc++
// defines std::type_info::operator== both ways). A build that fails here
// fails the same way for the program built as Debug or MinSizeRel.
#include <typeinfo>

namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

}  // namespace

int main(int argc, char**) {
  const Derived derived;
  const Base base;
  const Base& seen = argc > 1 ? base : static_cast<const Base&>(derived);
  return typeid(seen) == typeid(Derived) ? 0 : 1;
}
