#pragma once
// The few POSIX-specific services outside process spawning: permission bits,
// private directories and the yes/no question on the terminal.
#include <filesystem>
#include <optional>
#include <string_view>

namespace talvor::core {

// Permission bits (the low 9 bits of the mode) of an existing file, or
// nullopt when it cannot be examined. Symbolic links are followed.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

// Sets the permission bits; throws std::runtime_error with a one-line message.
void set_permission_bits(const std::filesystem::path& path, unsigned mode);

// Creates `dir` and its missing parents; every directory created here gets
// `mode` (subject to the umask), existing ones are left alone. Throws
// std::runtime_error with a one-line message.
void create_directories_with_mode(const std::filesystem::path& dir, unsigned mode);

// Asks "{question} [y/N]: " on standard output and reads one line from
// standard input: y/yes means true, n/no/empty means false (any letter
// case); anything else repeats the question after an error line. Returns
// nullopt when the input ends before an answer.
std::optional<bool> ask_yes_no(std::string_view question);

}  // namespace talvor::core
