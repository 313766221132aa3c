#pragma once
// What a job makes that only its success keeps, and how it goes when the job does not succeed.
//
// A job builds each changed file as a part file beside its target, makes the folders that new
// files need, and writes each chunk into the store under "<hash>.tmp" before the chunk takes its
// name. No later job can use any of these: it builds every part afresh and passes over ".tmp"
// names. Complete stored chunks are another matter: the next job resumes from them, so they stay.
// Before it makes any of the rest, a job notes it in the state folder ("job.json"). A job that
// fails takes it all away itself; what a killed job left is taken away by the next job as it
// starts, or by the uninstall, both of which read the note.
//
// Any thread; one job at a time in a game folder (the job flag sees to that).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/manifest.h"
#include "engine/rebuild.h"
#include "platform/game_folder.h"

namespace engine {

inline constexpr std::string_view JOB_NOTE = ".tarvessin/job.json";
inline constexpr std::string_view JOB_NOTE_TMP = ".tarvessin/job.json.tmp";

// What a job is about to make below its game folder, besides stored chunks.
struct JobNote {
  std::vector<std::string> parts;    // part files
  std::vector<std::string> folders;  // folders that are not there yet, each after the one above it
  bool operator==(const JobNote&) const = default;
};

// The note of a job that builds `parts` for `manifest`: the parts, but for one at a name that the
// manifest uses (once the renames are done that name is a game file, which no clean-up may take),
// and every folder above them that is not a real folder now (a link in a folder's place is
// replaced by one, so it counts as made).
JobNote job_note(const platform::GameFolder& folder, const std::vector<PlannedPart>& parts,
                 const Manifest& manifest);

// The note's text as it is written: {"parts":[...],"folders":[...]}.
std::string job_note_text(const JobNote& note);

// Writes the note whole, through "job.json.tmp" and a rename, and does not force it to stable
// storage: it serves against a killed job, whose written pages survive it, and after a power cut
// a lost note leaves only what the uninstall finds by the game's own paths. The state folder must
// exist. Errors are system errors; the temporary name is removed then.
base::Result<void> write_job_note(const platform::GameFolder& folder, const JobNote& note);

// The note left in the folder, or nothing when there is none or it does not read. Every path in it
// has passed `is_safe_manifest_path`: the file is on disk, and anyone who can write the folder can
// change it; a path that fails is left out.
std::optional<JobNote> read_job_note(const platform::GameFolder& folder);

// Takes away what `note` names, then the note: the part files, every ".tmp" chunk of the store,
// then those of the folders that are empty, deepest first. Failures are ignored. Only once nothing
// builds any more. The parts' bytes are deleted in the background (engine/background_removal.h).
void remove_leftovers(const platform::GameFolder& folder, const JobNote& note);

// The same for the note that an earlier job left: one that was killed before it could end.
void remove_unfinished_job(const platform::GameFolder& folder);

// The job succeeded: what it made is the game's now, and its note goes.
void forget_job_note(const platform::GameFolder& folder);

}  // namespace engine
