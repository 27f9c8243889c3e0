/*
 * Serves a byte vector through four static procedures that find their object in the user pointer,
 * sharing one read position.
 */
#include "support/user_file.h"

#include <algorithm>
#include <cstring>

const UserFileProcs* UserFileSource::procs() const {
  static const UserFileProcs procs = {&UserFileSource::close, &UserFileSource::length,
                                      &UserFileSource::read, &UserFileSource::seek};
  return &procs;
}

void UserFileSource::close(void* user) {
  static_cast<UserFileSource*>(user)->closes++;
}

uint64_t UserFileSource::length(void* user) {
  const auto* self = static_cast<UserFileSource*>(user);
  // 0 is the answer for a length that cannot be told.
  return self->known_length_ ? self->bytes_->size() : 0;
}

uint32_t UserFileSource::read(void* buffer, uint32_t length, void* user) {
  auto* self = static_cast<UserFileSource*>(user);
  // Cannot wrap, because seek refuses positions past the end and read stops there.
  const uint64_t left = self->bytes_->size() - self->position_;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, length));
  if (n != 0) std::memcpy(buffer, self->bytes_->data() + self->position_, n);
  self->position_ += n;
  return n;
}

int32_t UserFileSource::seek(uint64_t position, void* user) {
  auto* self = static_cast<UserFileSource*>(user);
  // The end itself is a valid position; the next read then returns 0.
  if (position > self->bytes_->size()) return 0;
  self->position_ = position;
  return 1;
}
