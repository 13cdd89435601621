// The record of what became of each member in the engine's last call. Plain arrays that grow
// and are kept from call to call: one slot per member, one pool of NUL-terminated texts, and an
// open-addressing table of the members written, by output path.
#include "unzip/outcomes.h"

#include <stdlib.h>
#include <string.h>

#include "unzip/engine.h"

const char kCentralEndsMsg[] = "the archive ends inside its central directory";
const char kCentralDamagedMsg[] = "its central directory is damaged";
const char kCentralNotFoundMsg[] =
    "its central directory is not where its end-of-central-directory record says";
const char kNameCutMsg[] = "has a name longer than 1024 bytes";

namespace {

struct Slot {
  uint32_t name, path, cause;  // offsets into the text pool (0: the empty text)
  uint32_t size;
  int fate;
  int code;
};

Slot* slots;
size_t slot_count, slot_room;
char* text;
size_t text_used, text_room;
uint32_t* written;  // slot index + 1 of each written member, by hash of its path; 0 free
size_t written_count, written_room;

bool walked, past_count, complete;
uint32_t counted;
const char* stop_reason;

// Grows `*p` (of `*room` elements of `size` bytes) to hold `need`; false when memory is out.
bool Reserve(void** p, size_t* room, size_t need, size_t size) {
  if (need <= *room) return true;
  size_t grown = *room ? *room * 2 : 64;
  while (grown < need) grown *= 2;
  void* q = realloc(*p, grown * size);
  if (!q) return false;
  *p = q;
  *room = grown;
  return true;
}

// Copies `s` into the text pool: its offset, or 0 (the empty text) when memory is out.
uint32_t Keep(const char* s) {
  if (!s || !*s) return 0;
  const size_t n = strlen(s) + 1;
  // Offsets are 32-bit; a record that large says too little rather than wrap.
  if (text_used + n > UINT32_MAX ||
      !Reserve(reinterpret_cast<void**>(&text), &text_room, text_used + n, 1)) {
    complete = false;
    return 0;
  }
  memcpy(text + text_used, s, n);
  const uint32_t at = static_cast<uint32_t>(text_used);
  text_used += n;
  return at;
}

uint32_t Hash(const char* s) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

// Puts slot index + 1 `entry` into the table of `room` places (a power of two).
void Place(uint32_t* table, size_t room, uint32_t entry) {
  size_t at = Hash(text + slots[entry - 1].path) & (room - 1);
  while (table[at] != 0) at = (at + 1) & (room - 1);
  table[at] = entry;
}

void RememberWritten(size_t index) {
  if ((written_count + 1) * 2 > written_room) {
    // Rehash into a table twice the size; the table stays at most half full.
    const size_t room = written_room ? written_room * 2 : 64;
    uint32_t* table = static_cast<uint32_t*>(calloc(room, sizeof *table));
    if (!table) {
      complete = false;
      return;
    }
    for (size_t i = 0; i < written_room; ++i) {
      if (written[i] != 0) Place(table, room, written[i]);
    }
    free(written);
    written = table;
    written_room = room;
  }
  Place(written, written_room, static_cast<uint32_t>(index + 1));
  ++written_count;
}

}  // namespace

ArchiveOutcome MXLastOutcome() {
  ArchiveOutcome o;
  o.walked = walked;
  o.counted = counted;
  o.past_count = past_count;
  o.complete = complete;
  o.stop = stop_reason ? stop_reason : "";
  o.members = slot_count;
  return o;
}

MemberOutcome MXLastOutcomeMember(size_t i) {
  MemberOutcome m;
  const Slot& s = slots[i];
  m.name = text + s.name;
  m.path = text + s.path;
  m.cause = text + s.cause;
  m.size = s.size;
  m.fate = static_cast<MemberFate>(s.fate);
  m.code = s.code;
  return m;
}

void outcome_begin() {
  slot_count = 0;
  written_count = 0;
  if (written) memset(written, 0, written_room * sizeof *written);
  walked = past_count = false;
  complete = true;
  counted = 0;
  stop_reason = nullptr;
  // Offset 0 is the empty text.
  text_used = 0;
  if (Reserve(reinterpret_cast<void**>(&text), &text_room, 1, 1)) {
    text[0] = '\0';
    text_used = 1;
  } else {
    complete = false;
  }
}

void outcome_stop(const char* why) {
  if (!stop_reason) stop_reason = why;
}

void outcome_walk(uint32_t n) {
  walked = true;
  counted = n;
}

void outcome_past_count() { past_count = true; }

size_t outcome_member(const char* name, uint32_t size) {
  if (text_used == 0 ||
      !Reserve(reinterpret_cast<void**>(&slots), &slot_room, slot_count + 1, sizeof *slots)) {
    complete = false;
    return SIZE_MAX;
  }
  Slot& s = slots[slot_count];
  s.name = Keep(name);
  s.path = s.cause = 0;
  s.size = size;
  s.fate = kFateNone;
  s.code = 0;
  return slot_count++;
}

void outcome_set(size_t index, int fate, int code, const char* cause, const char* path) {
  if (index >= slot_count) return;
  Slot& s = slots[index];
  if (s.fate == kFateFailed) return;
  s.fate = fate;
  s.code = code;
  s.cause = Keep(cause);
  if (path) s.path = Keep(path);
  if (fate == kFateWritten && path && s.path != 0) RememberWritten(index);
}

bool outcome_path_written(const char* path) {
  if (written_room == 0) return false;
  for (size_t at = Hash(path) & (written_room - 1); written[at] != 0;
       at = (at + 1) & (written_room - 1)) {
    if (strcmp(text + slots[written[at] - 1].path, path) == 0) return true;
  }
  return false;
}

static_assert(int{kOutcomeWritten} == int{kFateWritten} &&
                  int{kOutcomeSkipped} == int{kFateSkipped} &&
                  int{kOutcomeFailed} == int{kFateFailed} && int{kOutcomeListed} == int{kFateListed},
              "the engine's fates are the record's");
