// The exceptions of the DeReraze class library. Every misuse of a library
// operation and every failed pixel allocation is thrown as one of the classes
// below, by value, through DERERAZE_THROW so that each one carries the throw
// site the same way. Only the library's flat entry catches them and turns them
// into engine return codes; nothing outside the library sees them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace DeReraze {

class cException : public std::runtime_error {
public:
    cException(const char* pClassName, const char* pTitle, const char* pMessage, int32_t pLine,
               const char* pFile, const char* pTimestamp, const char* pFunction);
    cException(const cException&) = default;
    cException& operator=(const cException&) = default;
    ~cException() override;

    virtual const char* GetType() const;        // class name, e.g. "cArgumentException"
    virtual const char* GetDescription() const; // title, e.g. "Invalid Argument Error"
    virtual const char* GetMessage() const;     // the message (what())
    virtual const char* GetFile() const;        // source file of the throw site
    virtual const char* GetTimestamp() const;   // that file's timestamp as the compiler saw it
    virtual const char* GetFunction() const;    // pretty signature of the throwing function
    virtual int32_t GetLine() const;

private:
    std::string fClassName;
    std::string fTitle;
    std::string fFunction;
    std::string fFile;
    std::string fTimestamp;
    int32_t fLine;
};

// The subclasses only fix the class name and title: handlers tell the kinds
// apart by type. cArgumentNullException deliberately does not derive from
// cArgumentException.
#define DERERAZE_DECLARE_EXCEPTION(cls)                                                         \
    class cls : public cException {                                                             \
    public:                                                                                     \
        static const char* const kClassName;                                                    \
        static const char* const kTitle;                                                        \
        cls(const char* pMessage, int32_t pLine, const char* pFile, const char* pTimestamp,     \
            const char* pFunction);                                                             \
        cls(const cls&) = default;                                                              \
        cls& operator=(const cls&) = default;                                                   \
        ~cls() override;                                                                        \
    };

DERERAZE_DECLARE_EXCEPTION(cArgumentException)
DERERAZE_DECLARE_EXCEPTION(cArgumentNullException)
DERERAZE_DECLARE_EXCEPTION(cOutOfMemoryException)
DERERAZE_DECLARE_EXCEPTION(cInvalidOperationException)

#undef DERERAZE_DECLARE_EXCEPTION

// The one place where library exceptions are raised; DERERAZE_THROW below
// supplies the throw site's position so that every exception carries it the
// same way.
template <class tException>
[[noreturn]] void ThrowException(const char* pMessage, int32_t pLine, const char* pFile,
                                 const char* pTimestamp, const char* pFunction) {
    throw tException(pMessage, pLine, pFile, pTimestamp, pFunction);
}

} // namespace DeReraze

// DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
// Fills line, file, file timestamp and function signature from the throw site.
#define DERERAZE_THROW(tException, message)                                                     \
    ::DeReraze::ThrowException<::DeReraze::tException>((message), __LINE__, __FILE__,           \
                                                       __TIMESTAMP__, __PRETTY_FUNCTION__)
