// kelvo-web's command line.
#pragma once

#include <string>
#include <vector>

#include "web/WebGateway.h"

namespace kelvo::web {

struct ParsedWebOptions {
    WebOptions Options;
    bool Help = false;
};

// Parses the arguments (without the program name). `program` is how the program was started
// (argv[0]): the page's files are looked for beside it. Raises kelvo::Exception naming the fault.
ParsedWebOptions ParseWebArguments(const std::vector<std::string>& args,
                                   const std::string& program);

std::string WebUsageText();

}  // namespace kelvo::web
