/*
 * Joins variadic C-string components into one slash-separated path.
 */
#include "cli/path.h"

#include <cstdarg>

std::string BuildPath(const char* first, ...) {
  std::string path;
  if (first == nullptr) return path;
  path = first;
  va_list args;
  va_start(args, first);
  // Callers must end the list with nullptr.
  while (const char* next = va_arg(args, const char*)) {
    path += '/';
    path += next;
  }
  va_end(args);
  return path;
}
