// Results dropped in every way the compiler must refuse, with the product's
// warnings (-Werror). check_dropped_result.cmake compiles this file and
// expects one error on each line marked "refused", and no other error: the
// lines left unmarked are the ways that must still compile.
#include <functional>
#include <string>

#include "api/api_error.h"
#include "base/error.h"

namespace vi {
namespace {

Result<void> remove_it() { return {}; }
Result<int> count_them() { return 1; }
ApiResult<std::string> ask_server() { return std::string("answer"); }

struct Store {
  Result<void> save() { return {}; }
};

template <class F>
void call_in_template(F f) {
  f();  // refused: in a template
}

Result<int> forwarded() {
  VI_TRY(remove_it());
  VI_ASSIGN(n, count_them());
  return n + 1;
}

int drops() {
  remove_it();  // refused: a plain call
  count_them();  // refused: a value never looked at
  ask_server();  // refused: a server call
  Store().save();  // refused: a member function
  std::function<Result<void>()> through_function = remove_it;
  through_function();  // refused: through std::function
  auto lambda = [] { return count_them(); };
  lambda();  // refused: a lambda
  call_in_template(remove_it);
  Result<int> never_read = count_them();  // refused: a variable never read
  ignore_error(remove_it(), "");  // refused: a drop without its reason

  ignore_error(remove_it(), "kept: the one way to drop a failure, with its reason");
  ignore_error(ask_server(), "kept: server errors drop the same way");
  Result<int> read = forwarded();
  return read ? *read : 0;
}

}  // namespace
}  // namespace vi

int main() { return vi::drops(); }
