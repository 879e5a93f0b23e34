// Planted faults for scripts/check-coroutines: it must report exactly four.
#pragma once

Task<int> defaulted(std::string name, Options options = {});  // 1
asio::awaitable<void> member_like(std::chrono::milliseconds wait
                                  = std::chrono::seconds(1));  // 2

Task<int> choose(bool c) {
  int v = c ? co_await first() : 0;  // 3
  co_return v;
}

Task<int> across_lines(bool c) {
  co_return c ? 1
              : co_await second();  // 4
}

// Not faults: a comparison default in a body, co_await before a condition,
// a conditional in a string, an overload without defaults.
Task<int> fine(std::string name);
inline Task<int> fine() { return fine("a ? co_await b : c"); }
Task<int> awaits_first(bool c) {
  const int v = co_await pick(c ? 1 : 2);
  bool same = v == 3;
  co_return same ? v : 0;
}
