#pragma once

// Scripted calls: one method call per line, as a 1C integrator would make them.
//
//   # comment
//   SetParameter s:ConnectionType i:1
//   Open out:id
//   ProcessCheck s:${id} b:false f:check_package.xml out
//
// A line is the method's English or Russian name followed by one argument per
// parameter: s:TEXT (a text; quote it, "s:two words", to keep blanks), i:N (I4),
// u:HEX,HEX,... (a text of raw 16-bit units, e.g. u:41,0 or u:D800: NULs and
// malformed UTF-16 as a host could pass them), d:X (R8), b:true or b:false
// (BOOL), f:PATH (a text read from a file, relative to the script's folder),
// empty (a variant of no type), out (an output), or out:NAME (an output whose
// text is kept as the variable NAME). ${NAME} in any argument is replaced by a
// kept variable or, failing that, an environment variable.

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/component.hpp"

namespace addinharness {

class ScriptRunner {
public:
    // `folder`: where f: paths are looked up.
    ScriptRunner(Component& component, std::ostream& out, std::string folder);

    void setVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
    // Runs one line; answers false when it is malformed or the call failed
    // (refused, answered false, or left an error). Blank and comment lines pass.
    bool runLine(std::string_view line, int lineNumber);
    // Runs every line of a text; answers whether every step succeeded.
    bool runScript(std::string_view text);

    int steps() const { return steps_; }
    int failures() const { return failures_; }

    // The words of a line: blanks separate, double quotes group, \" and \\ escape.
    static std::vector<std::string> split(std::string_view line);

private:
    std::string expand(const std::string& text) const;

    Component& component_;
    std::ostream& out_;
    std::string folder_;
    std::map<std::string, std::string> variables_;
    int steps_ = 0;
    int failures_ = 0;
};

} // namespace addinharness
