#include "cli/dispatcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/metrics_output.h"
#include "io/processors.h"

namespace brakmor::cli {
namespace {

// Lets the process logger write to the command's error stream, so log
// records and the final error line stay in the order they were produced.
class OutputWriterSink final : public logging::Sink {
 public:
  explicit OutputWriterSink(OutputWriter& writer) : writer_(writer) {}
  void Write(std::string_view line) override { writer_.Write(line); }

 private:
  OutputWriter& writer_;
};

}  // namespace

LogFormat logFormatFromEnvironment() {
  const char* value = std::getenv(std::string(kLogFormatVariable).c_str());
  if (value == nullptr || *value == '\0' || equalsIgnoringAsciiCase(value, "text")) return LogFormat::Text;
  if (equalsIgnoringAsciiCase(value, "json")) return LogFormat::Json;
  return LogFormat::Unknown;
}

bool isVersionArgument(std::string_view argument) {
  return argument == "version" || argument == "--version" || argument == "-version";
}

Status run(Arguments arguments, const Streams& io, std::span<const Command> commands) {
  if (arguments.empty()) return Error(ErrPreformatted).Detail(kUsageText);
  const std::string& word = arguments.front();
  if (isVersionArgument(word)) {
    io.out.Write(std::string(kProgramName) + " " + std::string(kVersionText) + "\n");
    return Ok();
  }
  const LogFormat format = logFormatFromEnvironment();
  const logging::Logger logger = logging::New(std::make_shared<OutputWriterSink>(io.err), kProgramName, "warn",
                                              format == LogFormat::Json ? "json" : "text");
  if (format == LogFormat::Unknown) {
    logger.Warn("unbekanntes protokollformat; die protokollzeilen bleiben text",
                {{"variable", kLogFormatVariable},
                 {"wert", std::string(std::getenv(std::string(kLogFormatVariable).c_str()))}});
  }
  const Arguments rest = arguments.subspan(1);
  for (const Command& command : commands) {
    if (command.word != word) continue;
    dispatchCommandMetrics();
    Status status = [&] {
      if (const auto* handler = std::get_if<LoggingHandler>(&command.handler)) return (*handler)(rest, io, logger);
      return std::get<PlainHandler>(command.handler)(rest, io);
    }();
    // Written whatever the outcome: a failed run is what monitoring must see.
    finishCommandMetrics(status && resultWritten(io.out), logger);
    return status;
  }
  return Error(ErrPreformatted).Detail("unbekanntes Kommando " + quote(word) + "\n\n" + std::string(kUsageText));
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  io::boundAllocatorArenas();
  io::raiseDescriptorLimit();
  Console console(STDOUT_FILENO, STDERR_FILENO);
  OutputWriter& out = console.out();
  OutputWriter& err = console.err();
  installInterruptionHandlers();
  // An allocation that fails anywhere ends the command like any other error:
  // unwinding to here closes what the command opened and releases its lock.
  // Its words are written without allocating anything more.
  const auto failed = [&err](std::string_view message, std::string_view document = {}) {
    if (!document.empty()) err.Write(document);
    err.Write(kProgramName);
    err.Write(": ");
    err.Write(message);
    err.Write("\n");
    return 1;
  };
  try {
    Status status = run(arguments, Streams{out, err, &console}, commandTable());
    // A cluster's connection ends here, not in the destructors after main.
    io::CloseObjectStores();
    if (status) status = resultWritten(out);
    if (status) return 0;
    // The reader of the text went away (`| head`): nothing is wrong that a
    // message could tell, and the status still says it was cut off.
    if (status.error().Errno() == EPIPE && !out.Err() && out.Err().error().Errno() == EPIPE) return 1;
    // Messages may carry texts from files; only the program's own
    // preformatted ones (the usage) keep their line breaks.
    const Error& error = status.error();
    const std::string message = error.Is(ErrPreformatted) ? error.Message() : displaySafe(error.Message());
    // A script that asked for JSON reads the failure as JSON too, ahead of
    // the line a person reads.
    return failed(message, jsonOutput() ? errorDocument(message, errorKind(error)) : std::string());
  } catch (const std::bad_alloc&) {
    return failed(ErrOutOfMemory.message, jsonOutput() ? kOutOfMemoryDocument : std::string_view());
  } catch (const std::length_error&) {
    return failed(ErrOutOfMemory.message, jsonOutput() ? kOutOfMemoryDocument : std::string_view());
  }
}

}  // namespace brakmor::cli
