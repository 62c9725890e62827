#pragma once

#include <span>
#include <string>

namespace qx::app {

// quillax --get URL DIR [CONNECTIONS]: downloads one link into DIR, shows its progress, writes the
// result line to DIR/quillax-result.txt and to standard output. 0 when the file is complete.
int cli(std::span<const std::string> args);

}  // namespace qx::app
