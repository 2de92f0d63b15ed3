/*
 * Turns the values handed to FmtPrint into one line and writes it to standard output.
 * formatLogLine first turns byte sequences into text. It then picks one of three shapes: a single
 * value in its general form, a text first value used as a format for the rest, or the whole list
 * in brackets. format walks the format text and takes one argument per verb. appendVerb prints a
 * value whose kind does not suit its verb as "%!verb(kind=value)", and missing or surplus
 * arguments are marked in the text rather than dropped.
 */
#include "unit/log.h"

#include "base/clock.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace veltra {
namespace {

// Declared ahead because appendList and appendGeneral call each other for nested lists.
void appendGeneral(std::string& out, const LogValue& value);

// Elements are separated by one blank and text is not quoted, so a list of 1, "a" and true gives
// "[1 a true]".
void appendList(std::string& out, const std::vector<LogValue>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendGeneral(out, values[i]);
  }
  out.push_back(']');
}

// The general text form ("%v").
void appendGeneral(std::string& out, const LogValue& value) {
  switch (value.kind()) {
    case LogValue::Kind::Text:
    case LogValue::Kind::Error:
      out += value.text();
      break;
    case LogValue::Kind::Bytes: {
      // A byte sequence that reaches here sits inside a list: its bytes as numbers.
      out.push_back('[');
      for (std::size_t i = 0; i < value.text().size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(static_cast<unsigned char>(value.text()[i]));
      }
      out.push_back(']');
      break;
    }
    case LogValue::Kind::Integer:
      out += std::to_string(value.integer());
      break;
    case LogValue::Kind::Boolean:
      // A Boolean keeps its value in the integer field as 1 or 0.
      out += value.integer() ? "true" : "false";
      break;
    case LogValue::Kind::List:
      appendList(out, value.list());
      break;
  }
}

const char* kindName(const LogValue& value) {
  switch (value.kind()) {
    case LogValue::Kind::Text: return "string";
    case LogValue::Kind::Bytes: return "[]uint8";
    case LogValue::Kind::Error: return "error";
    case LogValue::Kind::Integer: return "int";
    case LogValue::Kind::Boolean: return "bool";
    case LogValue::Kind::List: return "[]interface {}";
  }
  return "?";
}

// "%v" suits every kind, "%s" only text and errors, "%d" only integers; for example "%d" with the
// text "x" gives "%!d(string=x)".
void appendVerb(std::string& out, char verb, const LogValue& value) {
  const bool textual = value.kind() == LogValue::Kind::Text ||
                       value.kind() == LogValue::Kind::Error;
  const bool fits = verb == 'v' || (verb == 's' && textual) ||
                    (verb == 'd' && value.kind() == LogValue::Kind::Integer);
  if (fits) {
    appendGeneral(out, value);
    return;
  }
  out += "%!";
  out.push_back(verb);
  out += "(";
  out += kindName(value);
  out += "=";
  appendGeneral(out, value);
  out += ")";
}

// Printf-style formatting with %s, %v, %d and %%, taking `args` in order.
std::string format(std::string_view fmt, const std::vector<const LogValue*>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    // A lone "%" at the end of the format ends the output with "%!(NOVERB)".
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    } else {
      appendVerb(out, verb, *args[next++]);
    }
  }
  // Leftover arguments are listed after the text; for example the format "a" with 1 and "b" gives
  // "a%!(EXTRA int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindName(*args[k]);
      out += "=";
      appendGeneral(out, *args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

LogValue LogValue::asProcessed() const {
  // Only byte sequences change: they become Text with the same bytes, so that "%s" accepts them
  // afterwards.
  if (kind_ != Kind::Bytes) return *this;
  return LogValue(std::string_view(text_));
}

std::string formatLogLine(std::string_view timeStamp, const std::vector<LogValue>& values) {
  std::vector<LogValue> processed;
  processed.reserve(values.size());
  for (const auto& value : values) processed.push_back(value.asProcessed());

  std::string line(timeStamp);
  line += ": ";
  // A single value is never read as a format, so "100%" is printed as it stands.
  if (processed.size() == 1) {
    appendGeneral(line, processed[0]);
  } else if (processed.size() >= 2 && processed[0].kind() == LogValue::Kind::Text) {
    std::vector<const LogValue*> args;
    for (std::size_t i = 1; i < processed.size(); ++i) args.push_back(&processed[i]);
    line += format(processed[0].text(), args);
  } else {
    appendList(line, processed);
  }
  line.push_back('\n');
  return line;
}

std::string localTimeStamp() { return localTimeText("%Y-%m-%d %H:%M:%S"); }

void fmtPrintValues(const std::vector<LogValue>& values) {
  const std::string line = formatLogLine(localTimeStamp(), values);
  // One write per line, so lines of concurrent callers never interleave.
  std::size_t written = 0;
  // A short write is continued from where it stopped; an error other than EINTR, or a write of
  // zero bytes, drops the rest of the line.
  while (written < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace veltra
