#pragma once
// A game's install folder, opened once, through which every path below it is reached.
//
// Anyone who can write the folder can plant a symbolic link in it: "data" pointing at another
// user's files, ".tarvessin" at a folder elsewhere. Texts joined onto the folder's path would let
// every open, write, rename and delete go through such a link. Here a path below the folder is
// resolved beneath the folder's descriptor without following a link in any component (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, component by component with
// O_NOFOLLOW where it does not), and the last component is acted on by name in the folder that
// holds it, so a link there is itself opened as nothing, replaced or removed, never its target.
// Only the install folder itself may be a link: the player may have made it one.
//
// Relative paths are "/"-separated, non-empty, with no empty, "." or ".." component and no NUL byte
// (which every system call would take for the end of the name); any other fails with EINVAL, in
// every call. Any thread; the object is only read after it is made.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_io.h"
#include "platform/file_status.h"

namespace platform {

class GameFolder {
 public:
  // The folder at `path` (links in `path` itself followed), which must exist.
  static base::Result<GameFolder> open(const std::filesystem::path& path);
  // The same, creating it and its missing parents first.
  static base::Result<GameFolder> create(const std::filesystem::path& path);

  GameFolder(GameFolder&&) = default;
  GameFolder& operator=(GameFolder&&) = default;

  // The path it was opened by, for texts shown to the player.
  const std::filesystem::path& path() const { return path_; }
  // The path's text, "/" and `relative`: how a path below the folder is named in sources and
  // messages.
  std::string text_of(std::string_view relative) const;
  // The relative path of a text that `text_of` made, or nothing for a text outside the folder.
  std::optional<std::string_view> relative_of(std::string_view text) const;

  // The folder below at `relative`, itself a game folder (no link in any component).
  base::Result<GameFolder> folder(std::string_view relative) const;

  // For reading. O_NONBLOCK: a FIFO in a file's place never blocks the reader; a link fails with
  // ELOOP.
  base::Result<Fd> open_read(std::string_view relative) const;
  // The name itself (O_PATH), for its metadata or to start it, opening no content: a link, here or
  // anywhere above, fails with ELOOP.
  base::Result<Fd> open_path(std::string_view relative) const;
  // A fresh file: whatever stands at the name goes first (a link itself, never its target; a
  // folder there fails with EISDIR), then O_CREAT|O_EXCL makes sure the bytes go into a file
  // created here. The folder holding it must exist.
  base::Result<Fd> create_file(std::string_view relative, unsigned mode) const;
  // `relative` and every missing folder above it. A link where a folder is needed is removed and
  // a real folder made; anything else in that place fails.
  base::Result<void> make_dirs(std::string_view relative) const;
  // A replacing rename; a link at `to` is replaced, never followed.
  base::Result<void> rename(std::string_view from, std::string_view to) const;
  // A second name for the file at `from` (a link at `from` is linked as the link it is).
  base::Result<void> link(std::string_view from, std::string_view to) const;
  // Deletes the name: a file, or a link itself. A folder fails with EISDIR.
  base::Result<void> remove_file(std::string_view relative) const;
  // Removes a folder when it is empty, or a link standing in its place. Failures are ignored.
  void remove_empty_dir(std::string_view relative) const;
  // Removes the name and, for a folder, everything in it, never going through a link. Failures
  // are ignored.
  void remove_tree(std::string_view relative) const;
  // The metadata of the name itself (a link reports itself).
  base::Result<FileStatus> status(std::string_view relative) const;
  // `status` of many names in a row, for one thread: the folder that holds a name stays open for
  // the next name in the same folder, so paths in folder order cost one call each.
  class StatusReader {
   public:
    explicit StatusReader(const GameFolder& folder) : folder_(folder) {}
    base::Result<FileStatus> status(std::string_view relative);

   private:
    const GameFolder& folder_;
    std::string above_;  // the folder held open, below the game folder
    Fd above_fd_;
  };

  // The names in the folder at `relative` ("." and ".." left out).
  base::Result<std::vector<std::string>> list(std::string_view relative) const;

  // Writes `relative` whole so that a reader sees the old or the new content, never a part: the
  // bytes go to `temp` (made fresh), which is synced, renamed over `relative`, and the folder
  // synced after. On failure `temp` is removed and `relative` is untouched.
  base::Result<void> replace_file(std::string_view relative, std::string_view temp, unsigned mode,
                                  const Producer& produce) const;

 private:
  GameFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // The folder that holds the last component, and that component's name.
  struct Parent {
    Fd owned;  // empty when the parent is the game folder itself
    int fd;
    std::string_view name;
  };
  base::Result<Parent> parent_of(std::string_view relative) const;
  base::Result<Fd> open_beneath(std::string_view relative, int flags, unsigned mode = 0) const;

  std::filesystem::path path_;
  Fd fd_;
};

}  // namespace platform
