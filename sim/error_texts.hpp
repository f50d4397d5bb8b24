#pragma once

#include <cstdint>
#include <vector>

namespace kktsim {

// A result code and the text the device gives for it (UTF-8 here; the device
// answers in CP1251).
struct ErrorText {
  int code;
  const char* text;
};

const std::vector<ErrorText>& errorTexts();

}  // namespace kktsim
