/*
 * Builds the exception objects from the text and position gathered at a throw site, keeping
 * private copies that the getters hand back as C strings. The message alone lives in the
 * runtime_error base, and the concrete classes are stamped out by one macro that passes their
 * constants to the shared constructor.
 */
#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

// A null argument becomes an empty string, because constructing a std::string from null is
// undefined.
cException::cException(const char* pClassName, const char* pTitle, const char* pMessage,
                       int32_t pLine, const char* pFile, const char* pTimestamp,
                       const char* pFunction)
    : std::runtime_error(pMessage ? pMessage : ""),
      fClassName(pClassName ? pClassName : ""),
      fTitle(pTitle ? pTitle : ""),
      fFunction(pFunction ? pFunction : ""),
      fFile(pFile ? pFile : ""),
      fTimestamp(pTimestamp ? pTimestamp : ""),
      fLine(pLine) {}

cException::~cException() = default;

// The returned pointers refer to this object's own strings and die with it, so a handler must copy
// text it keeps longer.
const char* cException::GetType() const { return fClassName.c_str(); }
const char* cException::GetDescription() const { return fTitle.c_str(); }
const char* cException::GetMessage() const { return what(); }
const char* cException::GetFile() const { return fFile.c_str(); }
const char* cException::GetTimestamp() const { return fTimestamp.c_str(); }
const char* cException::GetFunction() const { return fFunction.c_str(); }
int32_t cException::GetLine() const { return fLine; }

// Both constants are initialised from literals at compile time, so a throw during static
// initialisation already finds them set.
#define DERERAZE_DEFINE_EXCEPTION(cls, title)                                                   \
    const char* const cls::kClassName = #cls;                                                   \
    const char* const cls::kTitle = title;                                                      \
    cls::cls(const char* pMessage, int32_t pLine, const char* pFile, const char* pTimestamp,    \
             const char* pFunction)                                                             \
        : cException(kClassName, kTitle, pMessage, pLine, pFile, pTimestamp, pFunction) {}      \
    cls::~cls() = default;

DERERAZE_DEFINE_EXCEPTION(cArgumentException, "Invalid Argument Error")
DERERAZE_DEFINE_EXCEPTION(cArgumentNullException, "Argument Null Error")
DERERAZE_DEFINE_EXCEPTION(cOutOfMemoryException, "Out of Memory")
DERERAZE_DEFINE_EXCEPTION(cInvalidOperationException, "Invalid Operation Error")

#undef DERERAZE_DEFINE_EXCEPTION

} // namespace DeReraze
