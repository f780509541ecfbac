#pragma once
// Library messages in English, whatever the user's language. Any thread; the
// effect is the calling thread's own.
#include <locale.h>
#include <clocale>

namespace brixel {

// While alive, the messages that libraries make on this thread (GLib's errors, the
// C library's error texts) are the untranslated English ones: they end up in lines
// on standard error, which stay English for people and tools reading logs.
class EnglishMessages {
 public:
  EnglishMessages()
      : english_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))),
        previous_(english_ != static_cast<locale_t>(0) ? uselocale(english_)
                                                       : static_cast<locale_t>(0)) {}
  ~EnglishMessages() {
    if (english_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(english_);
  }
  EnglishMessages(const EnglishMessages&) = delete;
  EnglishMessages& operator=(const EnglishMessages&) = delete;

 private:
  locale_t english_;
  locale_t previous_;
};

}  // namespace brixel
