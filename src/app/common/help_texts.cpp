/*
 * Turns a setting's key into the help paragraph shown for it, and trims such paragraphs for places
 * with less room. A request runs through the alias table to the main text table, then through a
 * pass that tightens the blanks, and last through the translator, which therefore sees the
 * tightened English and not the table's wording. Two keys skip the tables and are put together
 * from two separately translated sentences. The tables are compile-time constants and the key list
 * is built once from the main table, so calls may come in any order. The remaining functions work
 * on their arguments alone: two shorten a text and one reduces a language list to a supported
 * code.
 */
#include "app/common/help_texts.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cctype>
#include <utility>

namespace tv {

namespace {

// One row of either table below. Both members are views of string literals, which live as long as
// the program, so copies of a view stay valid after a lookup returns.
struct HelpEntry {
    // Compared byte for byte, with case and blanks counting. The lookup takes the first row that
    // matches, so a second row with the same key would never be reached.
    std::string_view key;
    // In the main table this is the English wording. In the alias table it holds another key, the
    // one to look up instead.
    std::string_view text;
};

// Ten texts are fixed wording shared with the translations; the others are
// ours: one line each, for photographers, saying what the setting does on
// the picture. Where two keys share a text the text is repeated.
constexpr HelpEntry kHelp[] = {
    {"Process", "Renders the merged image at full resolution with the current settings and goes on to Step 3, where you finish and save it."},
    {"Strength", "Strength affects the amount of enhancement given to contrast and detail in the image.  A value of 100 gives the greatest enhancement.  Moving the slider to the left gives a more natural effect.  The default value is 70."},
    {"Luminosity", "Tone Compression adjusts the dynamic range of the tone mapped image. Moving the slider to the right decreases the dynamic range, brightening the shadows and darkening the highlights. Moving to the left has the opposite effect, giving a more 'natural' look. (This setting was named 'Luminosity' in older Tonalvista versions.)"},
    {"Microcontrast", "Microcontrast sharpens the look of fine textures such as stone, bark and fabric. Moving the slider to the right strengthens small details; moving it to the left softens them."},
    {"LightingAdjustments", "Lighting Adjustments sets the overall look of the tone mapping, from natural on the left to more dramatic and surreal on the right."},
    {"LightingSlider", "Moving the Lighting Effects slider to the left gives a natural, photographic look; moving it to the right gives a stronger, more painterly look with brighter local contrast."},
    {"LightingEffectsMode", "Lighting Effects Mode switches the lighting effects from the slider to a row of five preset looks, and back."},
    {"WhitePoint", "White Point sets how bright the brightest parts of the image are. Moving the slider to the right brightens the highlights and can clip them; moving it to the left keeps them darker."},
    {"BlackPoint", "Black Point sets how dark the darkest parts of the image are. Moving the slider to the right deepens the shadows and adds contrast; moving it to the left lifts them."},
    {"SatHL", "Highlights Saturation sets the color intensity of the bright areas only. Moving the slider to the left makes bright colors paler; moving it to the right makes them richer."},
    {"SatSH", "Shadows Saturation sets the color intensity of the dark areas only. Moving the slider to the left makes shadow colors more neutral; moving it to the right makes them richer."},
    {"Microsmoothing", "Micro-smoothing smooths out fine detail and noise, giving a cleaner, more natural look, especially in skies. A value of zero disables it."},
    {"SmoothingHL", "Highlights Smoothing softens the transitions in the bright areas, which helps to avoid halos around bright skies. A value of zero disables it."},
    {"SmoothingSH", "Shadows Smoothing softens the transitions in the dark areas, which reduces noise and texture there. A value of zero disables it."},
    {"ClippingSH", "Shadows Clipping sets how much of the darkest part of the image is turned to black. Raising it adds depth to the shadows and hides noise in them."},
    {"360image", "Check this option for a 360-degree panorama: the left and right edges of the image are treated as joined, so no seam appears where they meet."},
    {"Brightness2", "Brightness sets the overall brightness of the tone mapped image. Moving the slider to the right brightens it; moving it to the left darkens it."},
    {"Compression", "Tone Compression sets how strongly the bright and dark tones are pulled together. Moving the slider to the right brightens the shadows and darkens the highlights."},
    {"Contrast", "Contrast sets the difference between the light and dark tones of the image. Moving the slider to the right gives more contrast; moving it to the left a flatter look."},
    {"WhiteClip", "White Clip sets how much of the brightest part of the image is turned to pure white. Raising it brightens the image but loses detail in the highlights."},
    {"BlackClip", "Black Clip sets how much of the darkest part of the image is turned to pure black. Raising it adds contrast but loses detail in the shadows."},
    {"Strength3", "Strength affects the amount of enhancement given to contrast and detail in the image.  A value of 100 gives the greatest enhancement.  Moving the slider to the left gives a more natural effect.\nThe default value is 50."},
    {"ToneCompression", "Tone Compression sets how much the dynamic range of the image is reduced. Moving the slider to the right brightens the shadows and darkens the highlights."},
    {"LightingEffect", "Lighting Effect controls the prominence of the shadows, affecting the overall look of the image.  Moving the slider to the right brightens the shadows, giving a more 'vibrant' or surreal look.  A value of zero disables the effect, leaving the shadows unaffected.\nThe default value is 20."},
    {"Luminance", "Luminance sets the overall brightness of the image. Moving the slider to the right brightens it; moving it to the left darkens it."},
    {"Strength4", "Strength sets how strongly local contrast and detail are brought out. Moving the slider to the left gives a more natural effect."},
    {"Lighting", "Lighting sets how much the shadows are opened up. Moving the slider to the right brightens the dark parts of the scene."},
    {"Brightness Boost", "Brightness Boost brightens the middle tones of the image without clipping the highlights."},
    {"Microcontrast4", "Microcontrast brings out fine textures. Moving the slider to the right strengthens small details; moving it to the left softens them."},
    {"AdjustAccentuation", "Strength sets how strongly the edges and details of the image are accentuated. High values give a more dramatic look."},
    {"ExposureBalance", "Exposure Balance shifts the result towards the darker or the brighter photos of the set. Moving the slider to the right gives a brighter image."},
    {"AdjustShadows", "Adjusts the contrast of the shadows."},
    {"FusionLocalContrast", "Local Contrast increases the contrast and sharpness of details in the image. Increasing local contrast may have the side effect of making noise more visible and of creating thin halo effects around strong luminosity edges.  Values near the maximum tend to give a surreal look to the image.  The default value is 2."},
    {"IntensiveRadius", "Radius sets the size of the areas whose brightness is balanced. Small values bring out small details; large values keep larger areas even."},
    {"IntensiveStrength", "Strength sets how strongly the dark and bright areas are evened out. Moving the slider to the right gives a brighter, more intense look."},
    {"RealisticHL", "Highlights sets how much the bright areas are toned down so that their detail shows. Moving the slider to the right darkens the highlights."},
    {"RealisticSH", "Shadows sets how much the dark areas are opened up. Moving the slider to the right brightens the shadows."},
    {"RealisticDepth", "Depth sets how much contrast the image keeps between near and far, light and dark areas. Moving the slider to the right gives a deeper, more three-dimensional look."},
    {"Saturation", "Saturation sets the intensity of all colors. Moving the slider to the right gives richer colors; moving it to the left gives paler ones, down to black and white."},
    {"ColorTemperature", "Adjusts the color temperature of the image, giving it a 'warmer', more yellow-orange colored look when moving the slider to the right, or a 'colder' more bluish look when moving the slider to the left."},
    {"Brightness", "Brightness sets the overall brightness of the image. Moving the slider to the right brightens it; moving it to the left darkens it."},
    {"IndividualColorSaturation", "Sets the saturation of one color range only. Choose the color first, then move the slider to make that color richer or paler."},
    {"IndividualColorHue", "Shifts the hue of one color range only, for example to make greens more yellow or blues more cyan."},
    {"IndividualColorBrightness", "Sets the brightness of one color range only, for example to darken a blue sky."},
    {"BlendingOpacity", "Opacity sets how much of the chosen photo is blended into the result. At 0 the result is unchanged; at 100 it is replaced."},
    {"BlendWith", "Chooses the photo of the set that is blended into the result with the opacity set beside it."},
    {"AlignImages", "The 'Align source images' option corrects misalignment problems when the camera moves slightly between the bracketed frames.\n\nAlways check this option with bracketed photos taken hand-held, but leave it unchecked if the photos are stitched panoramas or derived from a single RAW file."},
    {"AlignCrop", "Checking the 'Crop aligned images' option removes the unneeded borders resulting from alignment adjustments.  Unchecking it disables this, so that the resulting image has exactly the same width and height as the source images, but may have white areas around the edges."},
    {"AlignCrop2", "Crops the merged image to the area that every aligned photo covers, so no empty borders remain."},
    {"AlignShift", "Aligns the photos by shifting them up, down, left or right only: fast, and right for photos taken on a tripod."},
    {"AlignMatch", "Aligns the photos by matching features such as corners and edges, which also corrects small rotations of a hand-held camera."},
    {"AlignPerspective", "Also corrects the perspective changes that occur when a hand-held camera tilts between the shots."},
    {"AlignmentShift", "Aligns the photos by shifting them only, without rotating them or correcting perspective."},
    {"AlignmentPreset", "Chooses how the photos are aligned before they are merged."},
    {"Deghost", "Check this option only if your scene includes objects that moved between the bracketed shots. Otherwise, leave it unchecked, as removing elements from the scene lowers the quality of the merged image.\n\nWhen you check this box, you will see a dialog that lets you adjust the removal options with the help of a preview."},
    {"ReduceNoise", "Reduces the noise of the darker photos before they are merged. It takes longer, and is most useful for photos taken at high ISO."},
    {"RemoveCA", "Removes the colored fringes (chromatic aberration) that some lenses leave along high-contrast edges."},
    {"ShowHDR", "Shows the merged image before tone mapping, as a plain display of its brightest and darkest parts."},
    {"DisplayHDR", "Shows the merged image before tone mapping, as a plain display of its brightest and darkest parts."},
    {"DirectToTM", "Skips the merge options and goes straight to tone mapping with the settings you used last."},
    {"PresetButtons", "Click a preset to apply its settings to the image; you can then fine-tune them with the sliders."},
    {"DeghostingMethodSelective", "Lets you mark the moving objects yourself: draw around each one and choose which photo it is taken from."},
    {"DeghostingMethodAutomatic", "Finds the moving objects automatically and takes each of them from one photo only."},
    {"DeghostingStrength", "Deghosting strength sets how readily a difference between the photos is treated as a moving object. Stronger settings remove more ghosts but may add artifacts."},
    {"DeghostingStrength2", "Deghosting sets how 'aggressive' the ghost removal is.  Strong Deghosting settings remove more ghosts but increase the chance of introducing artifacts. Use a medium or mild Deghosting setting to preserve the quality of the merged HDR image."},
    {"SourcePhotosThumbnails", "Untick a photo to leave it out of the merge; the combined preview shows the result of the photos that stay ticked."},
    {"PreviewDeghosting", "Shows where ghosts were found and removed, so you can check the result before going on."},
    {"LoadBracketedPhotos", "Loads two to five photos of the same scene taken at different exposures, to merge them into one image."},
    {"LoadSingleFile", "Loads a single photo, RAW or JPEG or TIFF, to tone map it on its own."},
    {"HdrRendering", "Tone maps the merged image so that its whole range of light fits on screen and in print."},
    {"TonemapOnly", "Tone maps the merged image so that its whole range of light fits on screen and in print."},
    {"Finish", "Goes on to the finishing step, where you add contrast and sharpening, crop, choose the size and save the image."},
    {"RedoWithOtherSettings", "Goes back to the tone mapping with the same photos, to try other settings."},
    {"SaveFinalImage", "Saves the finished image as a JPEG or a 16-bit TIFF file, with the camera data of the source photos."},
    {"SaveSettings", "Saves the current settings as a preset file that you can use again on other photos."},
    {"ViewSettings", "Shows the settings that were used for the current image."},
    {"BatchBracketed", "Processes several bracketed sets one after the other with the same settings."},
    {"BatchSingle", "Processes several single photos one after the other with the same settings."},
    {"ModeLandscape", "Settings suited to landscapes and outdoor scenes."},
    {"ModeRE", "Settings suited to interiors and buildings, with natural colors and straight, clean edges."},
    {"ModePhotogrammetry", "Even, flat settings suited to photos that are used to measure or model an object."},
    {"DoNotShowWindowAgain", "Check this box if you do not want to see this window again. You can change this later in Preferences."},
};

// Keys the windows ask for that share a text of the table: the Step 2
// window names its preset buttons' help by the photo count.
constexpr HelpEntry kAliases[] = {
    {"PresetButtonsSinglePhoto", "PresetButtons"},
    {"PresetButtonsBracketed", "PresetButtons"},
};

// Falls back to the English wording when the translation comes back empty, so the result is empty
// only if the English was. The lookup is made with exactly the text given here: a translation
// stored under a slightly different wording, even by one blank, counts as missing and the English
// appears.
std::string translated(std::string_view english, const HelpTranslator& translate)
{
    // The test asks whether the function object holds a target. The default argument of
    // contextual_help_for holds none, and calling it would throw std::bad_function_call.
    std::string t = translate ? translate(english) : localized_string(english);
    return t.empty() ? std::string(english) : t;
}

} // namespace

// Resolves aliases first and then scans the main table from the top. The text is returned as
// stored, with its double blanks; contextual_help_for tightens them afterwards. The result is a
// copy, so the caller may edit it without touching the table.
std::optional<std::string> contextual_help_english(std::string_view key)
{
    // An empty key gives an empty text rather than nothing, so callers can tell "no help asked
    // for" from "key not known".
    if (key.empty())
        return std::string();
    // A match replaces the key and the loop goes on with the new one: "PresetButtonsBracketed"
    // becomes "PresetButtons", which the main table then finds. An alias that named another alias
    // would be followed only if that one stood further down the table.
    for (const HelpEntry& a : kAliases)
        if (a.key == key)
            key = a.text;
    for (const HelpEntry& e : kHelp)
        if (e.key == key)
            return std::string(e.text);
    // The two SelectiveTool keys end here as well, since neither table holds them;
    // contextual_help_for has to deal with them before it asks.
    return std::nullopt;
}

// Puts together the final text in a fixed order: composed keys, table lookup, blanks, translation.
// The blanks must be tightened before the translation, because the tightened English is the key
// the translator is asked for. Changing a table text, or this order, makes existing translations
// of that text miss and the English show instead.
std::string contextual_help_for(std::string_view key, const HelpTranslator& translate)
{
    if (key.empty())
        return {};
    // This test has to come before the table lookup, which would report both keys as unknown and
    // leave the help empty.
    if (key == "SelectiveTool1" || key == "SelectiveTool2") {
        // The two wordings differ in one verb, "unmark" against "remove", yet each is a
        // translation key of its own and needs its own entry.
        const std::string_view first =
            key == "SelectiveTool1"
                ? "Use the contextual menu to unmark a selection or change the preferred photo taken for the selection."
                : "Use the contextual menu to remove a selection or change the preferred photo taken for the selection.";
        // The halves are translated one by one, so one can appear in English while the other is
        // translated. The blank line between them is added here and is not part of either
        // translation key; first_paragraph would cut the composed text at that point.
        return translated(first, translate) + "\n\n" +
               translated("The contextual menu is accessible by control-clicking inside the selection.", translate);
    }
    const std::optional<std::string> english = contextual_help_english(key);
    // Stops unknown keys and empty texts here, so the translator is never called with an empty
    // string from this path.
    if (!english || english->empty())
        return {};
    std::string text = *english;
    // This text goes to the translator with its double blanks intact, so its translation must be
    // stored under that spelling. The other table texts are stored under the spelling with single
    // blanks.
    if (key != "DeghostingStrength2") {
        // Each hit drops one of the two blanks after a full stop. In "Mild.  Low" the stop is at
        // 4, the blank at 5 is erased, and the search resumes at 6, on the "L". Three blanks would
        // come out as two, since the search has already moved past them. A stop followed by a line
        // break, as in "Strength3", is left alone.
        for (size_t at = text.find(".  "); at != std::string::npos; at = text.find(".  ", at + 2))
            text.erase(at + 1, 1);
    }
    return translated(text, translate);
}

// Works backwards and counts full stops, not sentences, so a stop inside an abbreviation or a
// decimal number counts too. In "Alpha beta gamma. Second one." the stops are at 28 and 16; the
// second one found is at 16, and the first 17 characters remain. Blanks or a line break after the
// kept stop go with the removed sentence.
std::string remove_last_sentence_from(const std::string& text)
{
    int stops = 0;
    // The test compares before it decrements, so the body sees the last index first and 11 last. A
    // text of 11 characters or fewer, the empty one included, never enters the loop, and the
    // unsigned index is not used after it wraps.
    for (size_t i = text.size(); i-- > 11;) {
        if (text[i] != '.')
            continue;
        // The first stop found normally closes the last sentence; the second closes the one before
        // it, and i + 1 keeps that stop in the result.
        if (++stops == 2)
            return text.substr(0, i + 1);
    }
    return text;
}

// Cuts at the first pair of line breaks; a single one does not end the paragraph, so "Strength3"
// comes back whole with both its lines.
std::string first_paragraph(const std::string& text)
{
    // Without a pair of line breaks find gives npos, and substr then takes the whole text.
    const std::string first = text.substr(0, text.find("\n\n"));
    // Reached with an empty first paragraph for an empty text and for one that begins with a blank
    // line; the caller never gets an empty string.
    return first.empty() ? std::string(" ") : first;
}

// Looks at the first entry alone and ignores what follows its two letters: "fr-CA" and "FR" both
// give "fr". A list of "es" and then "fr" gives nothing, although the second entry is supported.
std::optional<std::string> preferred_language_supported(const std::vector<std::string>& preferredLanguages)
{
    // The emptiness test must come first, because front() on an empty vector is undefined.
    if (preferredLanguages.empty() || preferredLanguages.front().size() < 2)
        return std::nullopt;
    std::string code = preferredLanguages.front().substr(0, 2);
    // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F
    // can be negative, hence the step through unsigned char.
    for (char& c : code)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Supporting another language means adding its code here in lower case, since the letters have
    // been lowered by now.
    if (code == "de" || code == "fr" || code == "ja")
        return code;
    return std::nullopt;
}

// Lists the keys of the main table only; the two preset button aliases are left out, although
// contextual_help_english accepts them.
const std::vector<std::string_view>& contextual_help_keys()
{
    // Filled on the first call, which the language makes safe with several threads, and unchanged
    // afterwards. The caller gets a reference to this one list, so it needs no copy and may keep
    // it while the program runs.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> k;
        // The views point at the table's literals, so no key text is copied. Rows added to the
        // table appear here by themselves, in table order.
        for (const HelpEntry& e : kHelp)
            k.push_back(e.key);
        return k;
    }();
    return keys;
}

} // namespace tv
