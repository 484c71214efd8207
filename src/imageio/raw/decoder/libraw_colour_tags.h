// The colour tags of a file's TIFF directories as LibRaw 0.20's directory
// parser reads them, to see when it reads tables of its own it never filled
// (see libraw_colour_tags.cpp).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>

#include <libraw/libraw.h>

namespace tv {

class LibRawColourTags {
public:
    // Where the tags go after this object has seen them: the handler that
    // was installed before (may be null).
    LibRawColourTags(exif_parser_callback next, void* nextContext) : next_(next), nextContext_(nextContext) {}

    // LibRaw's handler for every tag it meets: reads the colour tags, then
    // passes the tag on with the stream where it found it. context is this
    // object.
    static void handler(void* context, int tag, int type, int len, unsigned order, void* stream, INT64 base);

    // Takes one tag of a TIFF directory (LibRaw's directory number `dir`,
    // in the order LibRaw parses them) with the first bytes of its data, as
    // many as the file holds of the first 16 (the bytes LibRaw reads of the
    // colour tags whatever their type); bigEndian: the file's byte order.
    void tag(int dir, int tag, int len, const uint8_t* bytes, int n, bool bigEndian);

    // Whether LibRaw read a colour of the pattern or a row of the colour
    // matrix that its tables did not hold: what it read was whatever its
    // stack held before, so its colour filter layout or camera matrix
    // would differ from run to run.
    bool unset_read() const;

private:
    // What LibRaw's parser holds on its stack while it reads one directory.
    struct Directory {
        std::array<uint8_t, 16> pattern{};
        std::bitset<16> patternKnown;
        int patternLength = 16;
        std::array<uint8_t, 4> planeColours{0, 1, 2, 3};
        std::bitset<256> colourIndexed; // the entries of its colour table filled
        bool matrixTag = false;
        int matrixRows = 0;         // rows of the colour matrix filled
        int coloursAfterMatrix = 0; // most colours LibRaw held once a matrix tag was read
    };
    void guess_layout(Directory& d);

    exif_parser_callback next_;
    void* nextContext_;
    std::map<int, Directory> dirs_;
    int colours_ = 3;       // LibRaw's colour count, which identification starts at 3
    bool sixBySix_ = false; // LibRaw's layout is the 6 x 6 one (filters 9)
    bool unsetRead_ = false;
};

} // namespace tv
