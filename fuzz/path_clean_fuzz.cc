// GetEnv joins the variable's value with path elements and cleans the result lexically. Input:
// the value, then up to four elements, separated by NUL bytes. The result must equal a plain
// component-stack model of the cleaning, and cleaning it again must not change it.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/common/env.h"

namespace {

constexpr const char* kKey = "HPFUZZ_PATH";
constexpr std::string_view kDefault = "/proc";

std::string call(const std::vector<std::string_view>& e) {
  switch (e.size()) {
    case 0:
      return common::GetEnv(kKey, kDefault);
    case 1:
      return common::GetEnv(kKey, kDefault, {e[0]});
    case 2:
      return common::GetEnv(kKey, kDefault, {e[0], e[1]});
    case 3:
      return common::GetEnv(kKey, kDefault, {e[0], e[1], e[2]});
    default:
      return common::GetEnv(kKey, kDefault, {e[0], e[1], e[2], e[3]});
  }
}

// Leading empty strings dropped, the rest joined with "/", then cleaned: runs of slashes, "."
// and ".." resolved against a stack of components.
std::string model(std::string_view value, const std::vector<std::string_view>& elems) {
  std::vector<std::string_view> parts{value};
  parts.insert(parts.end(), elems.begin(), elems.end());
  std::size_t first = 0;
  while (first < parts.size() && parts[first].empty()) ++first;
  if (first == parts.size()) return "";
  std::string joined;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) joined += '/';
    joined += parts[i];
  }
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> stack;
  for (std::string_view rest = joined; !rest.empty();) {
    const std::size_t at = rest.find('/');
    const std::string_view comp = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(comp);
      }
      continue;
    }
    stack.push_back(comp);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL cannot stand in an environment value, so every piece is cut at one; pieces past the
  // fifth are dropped.
  auto pieces = fuzz::Split(fuzz::AsView(data, size), '\0', 6);
  if (pieces.size() > 5) pieces.resize(5);
  const std::string value(pieces[0]);
  const std::vector<std::string_view> elems(pieces.begin() + 1, pieces.end());
  ::setenv(kKey, value.c_str(), 1);
  const std::string got = call(elems);
  const std::string_view effective = value.empty() ? kDefault : std::string_view(value);

  if (elems.empty()) {
    fuzz::Check(got == effective, "no elements: value returned unchanged", got);
    return 0;
  }
  const std::string want = model(effective, elems);
  fuzz::Check(got == want, "cleaned path differs from the model", got + "  want  " + want);
  fuzz::Check(got.find("//") == std::string::npos, "result holds //", got);
  fuzz::Check(got.find("/./") == std::string::npos, "result holds /./", got);
  fuzz::Check(got == "/" || got.empty() || got.back() != '/', "trailing slash", got);

  // Cleaning is idempotent: the result joined with "." or "" cleans back to itself.
  ::setenv(kKey, got.c_str(), 1);
  const std::string again = common::GetEnv(kKey, kDefault, {"."});
  fuzz::Check(got.empty() || again == got, "cleaning again changed the path", got + " -> " + again);
  fuzz::Check(got.empty() || common::GetEnv(kKey, kDefault, {""}) == got,
              "joining an empty element changed the path", got);
  return 0;
}
