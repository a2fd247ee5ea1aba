/*
 * Creates a repository, shows its descriptor, or removes a lock left on it. Each command parses
 * its flags first and returns the first error it meets as its Status, so later steps can rely on
 * the earlier ones. Creating and showing work on an OpenRepository that lives until the command
 * returns, while breaking a lock uses only the path and never opens the repository.
 */
#include "cli/admin_commands.h"

#include <cstdlib>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/open_repository.h"
#include "store/lock.h"

namespace brakmor::cli {

Status runCreate(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  std::string name;
  bool hardened = false;
  // The handlers write into name and hardened by reference, so both must be declared before the
  // parse and are read only after it has succeeded.
  Result<std::string> path = parsePathFlag("create", arguments, io.err, [&](FlagSet& flags) {
    flags.StringVar(&name, "name", "", "Sprechender Name des Repositorys");
    flags.BoolVar(&hardened, "hardened", false, "Gehärtetes Repository mit Aufbewahrungsschutz");
  });
  if (!path) return path.error();

  store::CreateOptions options;
  options.Name = name;
  options.Kind = hardened ? store::kRepositoryKindHardenedLinux : store::kRepositoryKindLocal;
  options.CreatedByVersion = kVersionText;
  const Context& ctx = commandContext();
  auto created = store::Create(ctx, *path, logger, options);
  if (!created) return created.error();
  // Takes the repository over from the result, so created must not be used for it after this line.
  const OpenRepository repo(std::move(*created));

  const store::Descriptor d = repo->Descriptor();
  io.out.Write("Repository angelegt.\n\n");
  io.out.Write("  Pfad:      " + repo->RootPath() + "\n");
  io.out.Write("  Kennung:   " + d.RepositoryID + "\n");
  io.out.Write("  Art:       " + d.Kind + "\n");
  io.out.Write("  Immutable: " + formatBoolean(d.Immutable) + "\n");
  return Ok();
}

Status runInfo(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo = openRepositoryFromFlags("info", arguments, io.err, store::OpenMode::Shared, logger,
                                                        [&](FlagSet& flags) { defineJsonFlag(flags, arguments); });
  if (!repo) return repo.error();

  const store::Descriptor d = (*repo)->Descriptor();
  // The document replaces the text lines entirely, so standard output carries either JSON or text,
  // not a mixture.
  if (jsonOutput()) return writeDocument(io.out, infoDocument((*repo)->RootPath(), d));
  io.out.Write("  Pfad:            " + (*repo)->RootPath() + "\n");
  io.out.Write("  Name:            " + displaySafe(d.Name) + "\n");
  io.out.Write("  Kennung:         " + displaySafe(d.RepositoryID) + "\n");
  io.out.Write("  Formatversion:   " + std::to_string(d.FormatVersion) + "\n");
  io.out.Write("  Art:             " + displaySafe(d.Kind) + "\n");
  io.out.Write("  Hashverfahren:   " + displaySafe(d.HashAlgorithm) + "\n");
  io.out.Write("  Immutable:       " + formatBoolean(d.Immutable) + "\n");
  io.out.Write("  Angelegt am:     " + formatRFC3339Seconds(d.CreatedAt) + "\n");
  io.out.Write("  Angelegt mit:    " + displaySafe(d.CreatedByVersion) + "\n");
  return Ok();
}

Status runBreakLock(Arguments arguments, const Streams& io) {
  Result<std::string> path = parsePathFlag("break-lock", arguments, io.err);
  if (!path) return path.error();
  // The path is used as given: breaking a lock must work even where no
  // repository opens any more.
  Result<std::string> holder = store::ReadLockHolder(*path);
  if (!holder) return holder.error();
  // An empty holder is taken to mean that there is no lock. That counts as success, so a second
  // call after a removal does not fail.
  if (holder->empty()) {
    io.out.Write("Auf diesem Repository liegt keine Sperre.\n");
    return Ok();
  }
  // Shown before the checks below, so the user learns who set the lock even when its removal is
  // then refused.
  io.out.Write("Die Sperre wurde gesetzt von: " + displaySafe(*holder) + "\n");
  // No confirmation makes it safe to take a lock from a writer still at work.
  if (Status ended = store::checkLockHolderEnded(*path); !ended) return ended;

  const char* confirmation = std::getenv(std::string(kConfirmBreakLockVariable).c_str());
  // An unset variable and a value other than exactly "ja" are refused alike: "JA" or "1" leaves
  // the lock in place. The null test has to come first, because a string_view must not be built
  // from a null pointer.
  if (confirmation == nullptr || std::string_view(confirmation) != "ja") {
    return Error(ErrPreformatted)
        .Detail(
            "das Entfernen einer Sperre kann ein Repository beschädigen, wenn der zugehörige Vorgang noch läuft.\n"
            "Vergewissern Sie sich, dass kein Sicherungs- oder Wiederherstellungslauf aktiv ist, und wiederholen Sie "
            "den Aufruf mit " +
            std::string(kConfirmBreakLockVariable) + "=ja");
  }
  // Reached only when the holder check has passed and the confirmation is given; neither replaces
  // the other.
  if (Status broken = store::BreakLock(*path); !broken) return broken;
  io.out.Write("Die Sperre wurde entfernt.\n");
  return Ok();
}

}  // namespace brakmor::cli
