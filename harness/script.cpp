/*
 * Turns script text into calls on a Component: runScript cuts the text into lines, and runLine
 * splits each with split, turns each argument word after the method name into a Value, calls the
 * component, prints the result and output parameters to out_ and counts steps and failures. expand
 * fills ${NAME} from variables_, which out:NAME outputs write, or else from the environment, so a
 * kept variable is usable only on lines after the call that kept it. Parse errors are caught and
 * reported as that line's failure, so one bad line does not stop the rest.
 */
#include "harness/script.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace addinharness {

namespace {

std::string readFile(const std::string& path)
{
    // Binary mode keeps the file's bytes, line endings included, exactly as they are.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// substr clips to the text's length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "41,0,D800": 16-bit units in hexadecimal, malformed UTF-16 and NULs included.
std::u16string rawUnits(const std::string& list)
{
    std::u16string units;
    std::size_t from = 0;
    // Running while from <= size parses the unit after the last comma: for "41,0" (size 4) it
    // reads "41", then "0", and from ends at 5, giving two units.
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        std::size_t used = 0;
        const std::string unit = list.substr(from, comma - from);
        // stoul throws for an empty or non-hex unit, and the used check catches trailing junk such
        // as "4G"; both reach runLine's catch.
        const unsigned long value = std::stoul(unit, &used, 16);
        if (used != unit.size() || value > 0xFFFF) {
            throw std::invalid_argument("no 16-bit unit: " + unit);
        }
        units += static_cast<char16_t>(value);
        from = comma + 1;
    }
    if (units.empty()) {
        throw std::invalid_argument("u: needs at least one unit");
    }
    return units;
}

} // namespace

ScriptRunner::ScriptRunner(Component& component, std::ostream& out, std::string folder)
    : component_(component), out_(out), folder_(std::move(folder))
{
}

std::vector<std::string> ScriptRunner::split(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // Setting inWord at the opening quote makes "" yield an empty word instead of nothing.
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) {
        throw std::invalid_argument("unterminated quote");
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

std::string ScriptRunner::expand(const std::string& text) const
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            // With id kept as 7, "x=${id}!" becomes "x=7!"; a ${ with no closing brace throws.
            const std::size_t end = text.find('}', i + 2);
            if (end == std::string::npos) {
                throw std::invalid_argument("unterminated ${ in " + text);
            }
            const std::string name = text.substr(i + 2, end - i - 2);
            // A kept variable wins over an environment variable of the same name.
            if (const auto found = variables_.find(name); found != variables_.end()) {
                out += found->second;
            } else if (const char* value = std::getenv(name.c_str()); value != nullptr) {
                out += value;
            } else {
                throw std::invalid_argument("no variable " + name);
            }
            // Scanning resumes after the brace; the inserted text is not scanned again, so a value
            // holding ${ stays as it is.
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ScriptRunner::runLine(std::string_view line, int lineNumber)
{
    std::vector<std::string> words;
    std::vector<Value> params;
    std::vector<std::string> keepAs;
    try {
        words = split(line);
        // Blank lines give no words and a first word starting with # makes a comment; both pass
        // without counting as a step.
        if (words.empty() || startsWith(words[0], "#")) {
            return true;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string word = words[i];
            // keep stays empty except for out:NAME, so keepAs gets one entry per parameter,
            // aligned with params by index.
            std::string keep;
            if (word == "out") {
                params.push_back(Value::out());
            } else if (startsWith(word, "out:")) {
                params.push_back(Value::out());
                keep = word.substr(4);
            } else if (word == "empty") {
                params.push_back(Value::empty());
            } else if (startsWith(word, "s:")) {
                params.push_back(Value::string(expand(word.substr(2))));
            } else if (startsWith(word, "u:")) {
                params.push_back(Value::utf16(rawUnits(expand(word.substr(2)))));
            } else if (startsWith(word, "i:")) {
                // stol reads a leading number and ignores what follows, so "i:12x" passes 12; text
                // that is no number throws into the catch below. stod works the same for d:.
                params.push_back(Value::integer(static_cast<int32_t>(std::stol(expand(word.substr(2))))));
            } else if (startsWith(word, "d:")) {
                params.push_back(Value::real(std::stod(expand(word.substr(2)))));
            } else if (word == "b:true" || word == "b:false") {
                params.push_back(Value::boolean(word == "b:true"));
            } else if (startsWith(word, "f:")) {
                std::string path = expand(word.substr(2));
                // A path that starts with / or holds a colon anywhere, such as a Windows drive, is
                // used as is; any other is taken relative to folder_ when one was given.
                const bool absolute = !path.empty() && (path[0] == '/' || path.find(':') != std::string::npos);
                if (!absolute && !folder_.empty()) {
                    path = folder_ + "/" + path;
                }
                params.push_back(Value::string(readFile(path)));
            } else {
                throw std::invalid_argument("unknown argument " + word);
            }
            keepAs.push_back(keep);
        }
    } catch (const std::exception& e) {
        // A malformed line counts both as a step and as a failure, and the method is never called.
        ++steps_;
        ++failures_;
        out_ << "line " << lineNumber << ": " << e.what() << "\n";
        return false;
    }

    ++steps_;
    std::string shown = words[0] + "(";
    for (std::size_t i = 1; i < words.size(); ++i) {
        shown += (i > 1 ? ", " : "") + words[i];
    }
    out_ << ">>> " << shown << ")\n";

    const CallOutcome outcome = component_.call(words[0], params);
    if (!outcome.performed) {
        out_ << "    refused by the component (unknown method or wrong parameter count)\n";
        ++failures_;
        return false;
    }
    out_ << "    result: " << outcome.result.describe() << "\n";
    // outcome.params is indexed into params and keepAs, so it must be no longer than the list
    // passed; parameters passed with a kind other than Empty are inputs and are skipped.
    for (std::size_t i = 0; i < outcome.params.size(); ++i) {
        if (params[i].kind != Value::Kind::Empty) {
            continue;
        }
        const Value& value = outcome.params[i];
        // Texts are printed raw and other kinds through describe; the kept variable gets the same
        // string.
        out_ << "    p" << i << ": " << (value.kind == Value::Kind::Text ? value.text : value.describe()) << "\n";
        if (!keepAs[i].empty()) {
            variables_[keepAs[i]] = value.kind == Value::Kind::Text ? value.text : value.describe();
        }
    }
    const LastError error = component_.lastError();
    out_ << "    last error: " << error.code << " " << error.text << "\n";
    // A performed call still fails when its result reads as false or the component reports a
    // nonzero error code.
    const bool ok = !outcome.result.isFalse() && error.code == 0;
    if (!ok) {
        ++failures_;
    }
    return ok;
}

bool ScriptRunner::runScript(std::string_view text)
{
    bool all = true;
    int number = 0;
    std::size_t start = 0;
    // start <= size lets a last line without a newline run; text ending in \n yields one final
    // empty line, which passes as blank.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        ++number;
        // runLine comes before && all so every line runs even after a failure; lines are numbered
        // from 1.
        all = runLine(text.substr(start, stop - start), number) && all;
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return all;
}

} // namespace addinharness
