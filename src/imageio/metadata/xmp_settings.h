// Method settings as XMP: the settings packet embedded in saved JPEG and TIFF
// files and stored as preset files, its reader (current and older key names,
// element and attribute forms), and a few helpers around packets.
//
// All numbers are written and read in the C locale whatever the process
// locale is (c_locale_numbers.h). Nothing here keeps state between calls; the
// functions are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "imageio/metadata/method_params.h"
#include "imageio/metadata/photo_metadata.h"

namespace tv {

// The settings namespace: printf pattern of the URI, the number being 1 or
// the writer's mode when that is 2 or more. Readers accept any number.
inline constexpr char kSettingsNamespacePattern[] = "http://ns.tonalvista.org/tonalvista_settings%02d";
// That URI for a number (1 for ordinary packets).
std::string settings_namespace_uri(int number);
// The Exif auxiliary namespace, which holds the lens name.
inline constexpr char kExifAuxNamespace[] = "http://ns.adobe.com/exif/1.0/aux/";

// Mode of parse_xmp_settings that reads the lens name.
inline constexpr int kParseLens = 100;
// Mode of parse_xmp_settings that only reports the method code.
inline constexpr int kParseMethodCode = -1;

// Builds the settings packet: the xmpmeta and RDF lines, an aux:Lens
// description when lens_length > 0, the settings description when the method
// code is 1 or more, and the closing lines.
//  mode      0 measure only (out may be null), 1 write, 2 or more write with
//            that number in the namespace URI.
//  method    0 (lens only), 1 to 15, or 201 to 215 for the inner part alone
//            (the descriptions, without the xmpmeta and RDF lines).
//  lens      lens_length bytes (up to the first zero); & < > " ' are escaped.
//  out       written when mode >= 1: the packet and, when out_capacity leaves
//            room, a terminating zero. out_capacity must hold the packet.
// Returns the packet length in bytes without a terminating zero (the same for
// mode 0 and mode 1); -1 bad argument, -2 out_capacity too small (nothing
// written), -4 out of memory.
int build_settings_xmp(int mode, int method, const MethodParams* params, int lens_length, const char* lens,
                       char* out, size_t out_capacity);

// The same packet as a string (empty on a bad argument or out of memory).
std::string settings_xmp_packet(int mode, int method, const MethodParams& params, std::string_view lens = {});

// Reads a settings packet. text_length counts the terminating zero, which
// must be there.
//  mode 100 (kParseLens): copies the aux:Lens value (unescaped, at most 63
//      characters, zero-terminated) into lens (lens_capacity bytes); returns
//      the number of characters copied, 0 when there is none.
//  mode -1 (kParseMethodCode): returns the method code of the packet (0 for a
//      name not listed), -5 when it has no Method key.
//  a method code: fills *params (cleared, the method's defaults, then the keys
//      found) and returns a positive position in the text; -5 when the packet
//      holds another method (or none, except for mode 0), leaving *params
//      untouched.
// Every mode: 0 when the text is too short or holds no settings namespace
// (no lens namespace in mode 100); -3 when the text does not end with a zero
// byte; -1 for a null text or a missing output.
int parse_xmp_settings(int mode, size_t text_length, const char* text, char* lens, size_t lens_capacity,
                       MethodParams* params);

// The largest preset file read: a preset is a few kilobytes; refusing
// anything this large keeps a stray pick of a video or disk image from
// exhausting memory.
inline constexpr size_t kMaxSettingsFileBytes = size_t{16} << 20;
// read_settings_file's answer for a file that declares the settings
// namespace but is not well-formed XML: cut short, a tag left open.
inline constexpr int kSettingsFileDamaged = -6;

// Reads a preset file whole and parses it with the given mode (not 100;
// params may be null in mode -1).
// Returns the parser's result; -1 cannot open (or a bad argument), -2 short
// read, -4 out of memory or a file too large to be a preset (more than
// kMaxSettingsFileBytes), kSettingsFileDamaged for a file with the settings
// namespace that is not well-formed XML (params untouched).
int read_settings_file(const char* path, int mode, MethodParams* params);

// Writes the method's packet (no lens) as a preset file. The packet goes to a
// temporary file beside path that then replaces path, so a failed write
// leaves an existing preset as it was. Returns 1 written; -1 cannot create;
// -2 method code outside 1 to 15; -3 write failed; -4 out of memory.
int write_settings_file(const char* path, int method, const MethodParams* params);

// Number of settings namespace declarations in the text (length including its
// zero); -3 when the text does not end with a zero byte, -1 for a null text.
int count_settings_namespaces(size_t text_length, const char* text);

// Places the method's inner settings part (build_settings_xmp with method +
// 200, no lens) right after the RDF opening line of an existing packet.
//  mode 0: returns the length of the inner part; nothing else is read.
//  else:   packet holds existing_length bytes in a buffer of at least
//          existing_length + room bytes; the rest of the packet after the RDF
//          opening line moves back by room and the inner part fills the gap
//          (padded with spaces when it is shorter than room). Returns the
//          length of the inner part written; -1 bad argument or a packet
//          without the xmpmeta or RDF opening line, -2 room smaller than the
//          inner part, -4 out of memory. On failure the packet is untouched.
int insert_settings_into_xmp(int mode, int method, const MethodParams* params, size_t existing_length,
                             size_t room, char* packet);

// Reads an Exif capture time "YYYY:MM:DD hh:mm:ss" as local time and stores
// in *seconds the seconds from it to when. Returns 1; -1 unreadable text,
// -2 an invalid date.
int exif_date_to_seconds(const char* text, std::time_t when, int64_t* seconds);

// The settings XMP packet a saved image embeds (shared by the JPEG and TIFF
// writers): the packet of the method code with params (the method's defaults
// when null) and the lens text of exif (at most 63 characters), without a
// terminating zero. Empty when there is neither a method code above 0 nor a
// lens, or when the builder refuses. Throws std::bad_alloc when the string
// cannot be had, so that each writer keeps its own answer to that.
std::string build_saved_settings_packet(int32_t method, const MethodParams* params, const ExifRecord* exif);

} // namespace tv
