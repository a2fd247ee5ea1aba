// create, info and break-lock as an administrator runs them: exact output,
// error lines and exit statuses, and the files they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "e2e/run_tool.h"
#include "support/json_member.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::exists;
using testsupport::member;
using testsupport::UmaskGuard;
// Alias used to compare the mode of a path with octal values such as 0700, and to put that mode
// into snapshots.
constexpr auto bits = testsupport::permissionBits;

// These texts are compared byte for byte with the program's error output. They hold the message
// without the program prefix, the detail after a colon or the final newline, which the tests add
// themselves.
const std::string kNotARepository = "das verzeichnis enthält kein brakmor-repository";
const std::string kUnsupported = "die formatversion des repositorys wird von dieser programmversion nicht unterstützt";
const std::string kLocked = "das repository wird bereits von einem anderen vorgang beschrieben";
// The first line break belongs to the message, so the expected error spans two lines. The variable
// name and the value ja must match what the break-lock tests put into the environment.
const std::string kConfirmation =
    "das Entfernen einer Sperre kann ein Repository beschädigen, wenn der zugehörige Vorgang noch läuft.\n"
    "Vergewissern Sie sich, dass kein Sicherungs- oder Wiederherstellungslauf aktiv ist, und wiederholen Sie den "
    "Aufruf mit BRAKMOR_REPO_CONFIRM_BREAK_LOCK=ja";

// Every entry under root with its bits and content.
std::string snapshot(const std::string& root) {
  // Entries stay in the iterator's order and carry their full path, so two snapshots can be
  // compared only when taken of the same root. Times are not recorded: a file rewritten with the
  // same bytes and bits counts as unchanged.
  std::string listing;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    listing += path + " " + std::to_string(bits(path));
    // Only regular files are read. One that cannot be read still gets a line, with a question mark
    // in place of its content.
    if (entry.is_regular_file()) listing += " " + readFile(path).value_or("?");
    listing += "\n";
  }
  return listing;
}

// Fixture that gives each test a fresh temporary directory. Repositories are made by running the
// real program, so a test starts from what create leaves on disk, not from a hand-written layout.
class AdminCommands : public ::testing::Test {
 protected:
  // Creates a repository and returns its identifier.
  std::string create(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"create", "--path", path};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // A failure is recorded with EXPECT because ASSERT returns without a value and cannot be used
    // in a function that returns a string. A caller therefore keeps running after a failed
    // creation.
    const RunResult result = runTool(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return member(readFile(path + "/format/repository.json").value_or(""), "repository_id");
  }
  static std::string expectedDescriptor(const std::string& id, const std::string& name, const std::string& kind,
                                        bool immutable, const std::string& createdAt) {
    // The whole file is spelled out, so member order, indentation and the final newline are fixed
    // too. The name goes in as it stands, so callers pass it already escaped for JSON. The program
    // version is written here and again in the info test; both must follow when it changes.
    return "{\n  \"identifier\": \"brakmor-repository\",\n  \"format_version\": 1,\n  \"repository_id\": \"" + id +
           "\",\n  \"name\": \"" + name + "\",\n  \"kind\": \"" + kind +
           "\",\n  \"hash_algorithm\": \"sha256\",\n  \"chunk_fanout_depth\": 2,\n  \"immutable\": " +
           (immutable ? "true" : "false") + ",\n  \"encryption_required\": false,\n  \"created_at\": \"" + createdAt +
           "\",\n  \"created_by_version\": \"v1.0.0-rc9\"\n}\n";
  }

  TemporaryDirectory dir_;
};

TEST_F(AdminCommands, CreateMakesTheRepositoryAndReportsIt) {
  // The mask takes away the owner's write bit and everything for group and others. A plain 0700
  // directory would end up as 0500 and a 0600 file as 0400, so the modes expected below hold only
  // if the program sets them explicitly.
  UmaskGuard umask(0277);  // inherited by the program: rights must not depend on it
  // The parent folder neu does not exist yet, so create has to make both levels.
  const std::string root = dir_.file("neu/repo");
  const RunResult result = runTool({"create", "--path", root});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::string descriptor = readFile(root + "/format/repository.json").value_or("");
  // Identifier and time differ on each run. They are read from the descriptor and put back into
  // the expected text, which checks their place and the agreement with the printed output, but not
  // their form.
  const std::string id = member(descriptor, "repository_id");
  const std::string createdAt = member(descriptor, "created_at");
  EXPECT_EQ(result.out, "Repository angelegt.\n\n  Pfad:      " + root + "\n  Kennung:   " + id +
                            "\n  Art:       local\n  Immutable: nein\n");
  EXPECT_EQ(descriptor, expectedDescriptor(id, "", "local", false, createdAt));
  // The comparison above accepts whatever time the file holds, so the UTC marker at its end needs
  // a check of its own.
  ASSERT_EQ(createdAt.back(), 'Z');

  const std::string catalog = readFile(root + "/indexes/catalog.json").value_or("");
  EXPECT_EQ(catalog, "{\n  \"catalog_version\": 1,\n  \"repository_id\": \"" + id +
                         "\",\n  \"entries\": [],\n  \"generated_at\": \"" + member(catalog, "generated_at") +
                         "\",\n  \"rebuilt_from_manifests\": false\n}\n");
  EXPECT_EQ(member(catalog, "generated_at").back(), 'Z');

  EXPECT_FALSE(exists(root + "/repository.lock"));  // released when the command ended
  EXPECT_EQ(bits(root), 0700);
  for (const char* sub :
       {"format", "manifests", "chunks", "indexes", "journals", "verification", "metadata", "staging"}) {
    EXPECT_EQ(bits(root + "/" + sub), 0700) << sub;
  }
  EXPECT_EQ(bits(root + "/format/repository.json"), 0600);
  EXPECT_EQ(bits(root + "/indexes/catalog.json"), 0600);
  // The loop above has checked eight names; a count of eight then rules out a further entry at the
  // top level, such as a leftover temporary file. Deeper levels are not counted.
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 8u);  // the eight directories, nothing else
}

TEST_F(AdminCommands, CreateHardenedWithNameFromARelativePath) {
  // Mixes the spellings: one dash or two, the value after an equals sign or as the next argument,
  // and a switch without a value. The relative path is resolved against the working directory, and
  // the output must show it as absolute.
  const RunResult result =
      runTool({"create", "-path=rel/h", "--name", "Büro <1>", "-hardened"}, {.workingDirectory = dir_.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string root = dir_.file("rel/h");
  const std::string descriptor = readFile(root + "/format/repository.json").value_or("");
  const std::string id = member(descriptor, "repository_id");
  EXPECT_EQ(result.out, "Repository angelegt.\n\n  Pfad:      " + root + "\n  Kennung:   " + id +
                            "\n  Art:       hardened_linux\n  Immutable: ja\n");
  // Angle brackets are stored as six-character escapes, hence the doubled backslash in the source,
  // while the umlaut stays as plain UTF-8.
  EXPECT_EQ(descriptor,
            expectedDescriptor(id, "Büro \\u003c1\\u003e", "hardened_linux", true, member(descriptor, "created_at")));
}

TEST_F(AdminCommands, CreateOnAnExistingRepositoryChangesNothing) {
  create(dir_.path());
  const std::string before = snapshot(dir_.path());
  // Asking for the hardened kind makes an overwrite visible, since kind and immutable would change
  // in the descriptor. The trailing dot in the path must be gone from the error message.
  const RunResult result = runTool({"create", "--path", dir_.path() + "/.", "--hardened"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "brakmor-repo: das verzeichnis enthält bereits ein brakmor-repository: " + dir_.path() + "\n");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// Two creations on one empty directory, held back at the moment they put the
// descriptor in place until both have passed the check for an existing one:
// exactly one wins, and the identity it reports is the one on disk.
TEST_F(AdminCommands, OfTwoRacingCreationsExactlyOneWins) {
  const std::string root = dir_.file("repo");
  stdfs::create_directory(root);
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<RunResult> results(2);
  std::vector<std::thread> creators;
  for (int i = 0; i < 2; ++i) {
    // strace holds each process for 1000000 microseconds, one second, on entering either call. The
    // faster one therefore cannot place its descriptor before the other has made its check, as
    // long as the two start less than a second apart.
    creators.emplace_back([&, i] {
      // link: where the file system cannot rename without replacing.
      results[i] = runToolUnderStrace({"-f", "-o", dir_.file("trace-" + std::to_string(i)), "-e",
                                       "trace=renameat2,link", "-e", "inject=renameat2,link:delay_enter=1000000"},
                                      {"create", "--path", root});
    });
  }
  for (std::thread& creator : creators) creator.join();

  const std::string descriptor = readFile(root + "/format/repository.json").value_or("");
  const std::string id = member(descriptor, "repository_id");
  // Stops here when no proper identifier is on disk, because the comparisons below are all built
  // from it.
  ASSERT_EQ(id.size(), 36u);
  int winners = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RunResult& r = results[i];
    const std::string trace = readFile(dir_.file("trace-" + std::to_string(i))).value_or("");
    // Both reached the placement: the race really happened.
    EXPECT_NE(trace.find("renameat2("), std::string::npos) << trace;
    // Which process wins is open, so the expectations follow the exit status. The winner must
    // print the identifier now on disk, which would fail if the loser had replaced the descriptor
    // afterwards.
    if (r.status == 0) {
      ++winners;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "Repository angelegt.\n\n  Pfad:      " + root + "\n  Kennung:   " + id +
                           "\n  Art:       local\n  Immutable: nein\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brakmor-repo: das verzeichnis enthält bereits ein brakmor-repository: " + root + "\n");
    // The trace holds only the two placement calls, so this error shows that the kernel refused
    // the loser at that step and not the earlier check, which leads to the same message.
    EXPECT_NE(trace.find("EEXIST"), std::string::npos) << trace;
  }
  // Needed besides the loop, which would also pass if both creations had been refused.
  EXPECT_EQ(winners, 1);
  std::vector<std::string> formatFiles;
  for (const auto& entry : stdfs::directory_iterator(root + "/format")) {
    formatFiles.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(formatFiles, std::vector<std::string>{"repository.json"});  // the loser left no temporary file
  EXPECT_FALSE(exists(root + "/repository.lock"));
  const RunResult info = runTool({"info", "--path", root});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("  Kennung:         " + id + "\n"), std::string::npos) << info.out;
}

TEST_F(AdminCommands, InfoShowsTheDescriptorAlsoWhileLocked) {
  const std::string id = create(dir_.path(), {"--name", "Archiv"});
  const std::string createdAt = member(readFile(dir_.file("format/repository.json")).value_or(""), "created_at");
  // info shows the creation time in whole seconds. The first 19 characters reach from the year to
  // the seconds, as in 2024-03-07T15:45:02; any fraction is cut and the Z put back.
  const std::string expected = "  Pfad:            " + dir_.path() +
                               "\n  Name:            Archiv\n  Kennung:         " + id +
                               "\n  Formatversion:   1\n  Art:             local\n  Hashverfahren:   sha256\n"
                               "  Immutable:       nein\n  Angelegt am:     " +
                               createdAt.substr(0, 19) + "Z\n  Angelegt mit:    v1.0.0-rc9\n";
  writeFile(dir_.file("repository.lock"), "{}");  // another writer at work
  // All spellings must give the same output. The dot works because the program runs inside the
  // repository, and the lone double dash merely ends the flags.
  const std::vector<std::vector<std::string>> spellings = {{"info", "--path", dir_.path()},
                                                           {"info", "-path", dir_.path()},
                                                           {"info", "--path=" + dir_.path()},
                                                           {"info", "-path=" + dir_.path(), "--"},
                                                           {"info", "--path", "."}};
  for (const auto& arguments : spellings) {
    const RunResult result = runTool(arguments, {.workingDirectory = dir_.path()});
    EXPECT_EQ(result.status, 0) << arguments.back() << result.err;
    EXPECT_EQ(result.out, expected) << arguments.back();
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(readFile(dir_.file("repository.lock")), "{}");
}

TEST_F(AdminCommands, InfoRefusesWhatIsNoUsableRepositoryAndTouchesNothing) {
  create(dir_.path());
  const std::string valid = readFile(dir_.file("format/repository.json")).value_or("");
  const std::string id = member(valid, "repository_id");
  // Changes the first occurrence in the valid descriptor. The searched text must be present:
  // otherwise find yields npos and replace throws. Each case starts again from the valid text, so
  // changes do not add up.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string descriptor;
    std::string message;
  } cases[] = {
      {"", kNotARepository + ": der descriptor ist unlesbar"},
      {"[]", kNotARepository + ": der descriptor ist unlesbar"},
      {"null", kNotARepository},
      {replaced("brakmor-repository", "Brakmor-Repository"), kNotARepository},
      {replaced("\"format_version\": 1", "\"format_version\": 2"),
       kUnsupported + ": gefunden wurde Version 2, unterstützt wird bis Version 1"},
      {replaced("\"format_version\": 1", "\"format_version\": 0"), kUnsupported + ": die Formatversion 0 ist ungültig"},
      {replaced("\"sha256\"", "\"SHA256\""), kUnsupported + ": das Hashverfahren \"SHA256\" ist unbekannt"},
      {replaced("\"repository_id\": \"" + id + "\",\n", ""), kNotARepository + ": dem Repository fehlt seine Kennung"},
      {replaced("\"format_version\": 1", "\"format_version\": 1.0"), kNotARepository + ": der descriptor ist unlesbar"},
  };
  for (const auto& c : cases) {
    writeFile(dir_.file("format/repository.json"), c.descriptor);
    // Taken after the altered descriptor is written, so the comparison covers just what info does.
    const std::string before = snapshot(dir_.path());
    const RunResult result = runTool({"info", "--path", dir_.path()});
    EXPECT_EQ(result.status, 1) << c.descriptor;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "brakmor-repo: " + c.message + "\n") << c.descriptor;
    EXPECT_EQ(snapshot(dir_.path()), before);
  }

  stdfs::create_directory(dir_.file("leer"));
  // With no descriptor at all the message ends in the absolute path, even though a relative one
  // was given; the cases above name no path.
  const RunResult none = runTool({"info", "--path", "leer"}, {.workingDirectory = dir_.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "brakmor-repo: " + kNotARepository + ": " + dir_.file("leer") + "\n");
}

TEST_F(AdminCommands, FlagFailuresPrintTheSummaryAndTheErrorLine) {
  const std::string infoSummary =
      "Usage of info:\n  -json\n    \tErgebnis als ein JSON-Dokument ausgeben\n  -path string\n    \tPfad des "
      "Repositorys\n";
  const std::string createSummary =
      "Usage of create:\n  -hardened\n    \tGehärtetes Repository mit Aufbewahrungsschutz\n  -name string\n"
      "    \tSprechender Name des Repositorys\n  -path string\n    \tPfad des Repositorys\n";
  // A parse failure prints its message, the summary and then the message again behind the program
  // name. A missing path is noticed only after parsing and gives a single line. A request for help
  // counts as a failure too, but has no message before the summary.
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"info"}, "brakmor-repo: --path ist erforderlich\n"},
      {{"info", "--path="}, "brakmor-repo: --path ist erforderlich\n"},
      {{"info", "unsinn", "--path", "/x"}, "brakmor-repo: --path ist erforderlich\n"},  // flags end at "unsinn"
      {{"info", "--tiefe"},
       "flag provided but not defined: -tiefe\n" + infoSummary +
           "brakmor-repo: flag provided but not defined: -tiefe\n"},
      {{"info", "--path"},
       "flag needs an argument: -path\n" + infoSummary + "brakmor-repo: flag needs an argument: -path\n"},
      {{"info", "---path", "/x"},
       "bad flag syntax: ---path\n" + infoSummary + "brakmor-repo: bad flag syntax: ---path\n"},
      {{"info", "-h"}, infoSummary + "brakmor-repo: flag: help requested\n"},
      {{"create", "--help"}, createSummary + "brakmor-repo: flag: help requested\n"},
      {{"create", "--path", "/x", "--hardened=vielleicht"},
       "invalid boolean value \"vielleicht\" for -hardened: parse error\n" + createSummary +
           "brakmor-repo: invalid boolean value \"vielleicht\" for -hardened: parse error\n"},
      {{"break-lock", "-x"},
       "flag provided but not defined: -x\nUsage of break-lock:\n  -path string\n    \tPfad des Repositorys\n"
       "brakmor-repo: flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = runTool(c.arguments, {.workingDirectory = dir_.path()});
    EXPECT_EQ(result.status, 1) << c.arguments.back();
    EXPECT_EQ(result.out, "") << c.arguments.back();
    EXPECT_EQ(result.err, c.err) << c.arguments.back();
  }
  // One create call above names this path before its bad flag, so nothing may be created until all
  // flags have been parsed.
  EXPECT_FALSE(exists("/x"));
}

TEST_F(AdminCommands, BreakLockNeedsTheExactConfirmation) {
  create(dir_.path());
  // Without a lock the command succeeds and asks for no confirmation.
  const RunResult free = runTool({"break-lock", "--path", dir_.path()});
  EXPECT_EQ(free.status, 0);
  EXPECT_EQ(free.out, "Auf diesem Repository liegt keine Sperre.\n");
  EXPECT_EQ(free.err, "");

  const std::string lock =
      "{\n  \"process_id\": 4242,\n  \"hostname\": \"nas\",\n"
      "  \"acquired_at\": \"2024-03-07T15:45:02.5+01:00\"\n}\n";
  writeFile(dir_.file("repository.lock"), lock);
  // The half second is dropped and the offset kept: 15:45:02.5+01:00 is shown as 15:45:02+01:00,
  // not converted to UTC.
  const std::string shown = "Die Sperre wurde gesetzt von: Prozess 4242 auf nas, seit 2024-03-07T15:45:02+01:00\n";
  // nullopt runs the program without the variable. The other answers differ from ja in case,
  // spaces or wording, so a comparison that trims or ignores case would fail here.
  for (const std::optional<std::string>& answer :
       std::vector<std::optional<std::string>>{std::nullopt, "Ja", "ja ", " ja", "JA", "nein", ""}) {
    const RunResult refused =
        runTool({"break-lock", "--path", dir_.path()}, {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", answer}}});
    EXPECT_EQ(refused.status, 1) << answer.value_or("(unset)");
    // The holder is shown on refusal as well, so the administrator can look for that process
    // before confirming.
    EXPECT_EQ(refused.out, shown);
    EXPECT_EQ(refused.err, "brakmor-repo: " + kConfirmation + "\n");
    EXPECT_EQ(readFile(dir_.file("repository.lock")), lock);
  }

  const RunResult broken =
      runTool({"break-lock", "--path", dir_.path()}, {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}});
  EXPECT_EQ(broken.status, 0) << broken.err;
  EXPECT_EQ(broken.out, shown + "Die Sperre wurde entfernt.\n");
  EXPECT_EQ(broken.err, "");
  EXPECT_FALSE(exists(dir_.file("repository.lock")));
}

TEST_F(AdminCommands, BreakLockTakesTheRelativePathAsGivenAndRemovesUnreadableLocks) {
  // No repository at all: only the lock file matters.
  stdfs::create_directories(dir_.file("irgendwo"));
  // The hex escape ends before the k, which is not a hex digit. A word starting with a to f would
  // be swallowed by it.
  writeFile(dir_.file("irgendwo/repository.lock"), "\x01kaputt");
  const RunOptions confirmed = {.workingDirectory = dir_.path(),
                                .environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}};
  const RunResult result = runTool({"break-lock", "--path", "irgendwo"}, confirmed);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Die Sperre wurde gesetzt von: unlesbare Sperrdatei\nDie Sperre wurde entfernt.\n");
  EXPECT_FALSE(exists(dir_.file("irgendwo/repository.lock")));

  // A folder that does not exist is treated like one without a lock, not as an error.
  const RunResult missing = runTool({"break-lock", "--path", "gibt-es-nicht"}, confirmed);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "Auf diesem Repository liegt keine Sperre.\n");
}

// Mutual exclusion rests on exclusive creation of the lock file alone: of many
// processes that open for writing at the same moment, exactly one wins.
TEST_F(AdminCommands, ExactlyOneOfManyConcurrentWritersGetsTheLock) {
  const std::string repo = dir_.file("repo");
  create(repo);
  const std::string before = snapshot(repo);
  // Lies beside the repository, not in it, so the signal files do not show up in the snapshots.
  const std::string signals = dir_.file("signale");
  stdfs::create_directory(signals);

  constexpr int kContenders = 16;
  std::vector<RunResult> results(kContenders);
  std::vector<std::thread> threads;
  // Raised by the threads after their result is stored and polled by the main thread, hence
  // atomic.
  std::atomic<int> finished{0};
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&, i] {
      results[i] = runProgram(BRAKMOR_LOCK_CONTENDER, {repo, signals, std::to_string(i)});
      ++finished;
    });
  }
  // Polls every 5 milliseconds for up to 60 seconds. The condition is tested once more at the end,
  // so one that comes true right at the deadline still counts, and a stuck process leads to a
  // failure instead of an endless wait here.
  const auto waitUntil = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  const auto readyCount = [&] {
    int n = 0;
    for (int i = 0; i < kContenders; ++i) n += exists(signals + "/ready." + std::to_string(i)) ? 1 : 0;
    return n;
  };
  // EXPECT and not ASSERT: leaving the test here would destroy threads that are not joined, which
  // ends the whole test program. The signal files below must be written in any case so that the
  // contenders can finish.
  EXPECT_TRUE(waitUntil([&] { return readyCount() == kContenders; }));
  writeFile(signals + "/go", "");
  // Every loser ends on its own; the winner waits for "done".
  EXPECT_TRUE(waitUntil([&] { return finished.load() >= kContenders - 1; }));
  writeFile(signals + "/done", "");
  for (std::thread& t : threads) t.join();

  int winners = 0;
  for (const RunResult& r : results) {
    if (r.status == 0) {
      ++winners;
      EXPECT_EQ(r.out, "offen\n");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The holder record may not be written yet when a loser looks at it.
    const bool bare = r.err == kLocked + "\n";
    // rfind from position 0 tests for a prefix. The process number varies, so only the text around
    // it is compared.
    const bool named = r.err.rfind(kLocked + " (Prozess ", 0) == 0 && r.err.ends_with(")\n");
    EXPECT_TRUE(bare || named) << r.err;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(snapshot(repo), before);  // lock gone again, nothing else changed
  const RunResult info = runTool({"info", "--path", repo});
  EXPECT_EQ(info.status, 0) << info.err;
}

}  // namespace
}  // namespace brakmor::e2e
