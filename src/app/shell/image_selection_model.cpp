#include "app/shell/image_selection_model.h"

#include "app/common/file_types.h"
#include "app/common/preview_sizes.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace tv {

std::string localized_format(const char* englishTemplate, ...)
{
    const std::string tmpl = localized_string(englishTemplate);
    va_list args;
    va_start(args, englishTemplate);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, tmpl.c_str(), copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, tmpl.c_str(), args);
    va_end(args);
    return out;
}

int show_step1_alert(const char* title, const std::string& message)
{
    return show_alert(Alert{localized_string(title), message, {localized_string("OK")}});
}

ImageSelectionModel::ImageSelectionModel(PhotoServices& services, UserDefaults& defaults)
    : services_(services), defaults_(defaults)
{
    processorCount = read_processor_count(0);
    rawDevelopThreads_ = std::clamp(defaults_.integerForKey(kMaxNumberOfCores).value_or(0), 0, kMaxEngineThreads);
}

namespace {

const char* kMaxPhotos = "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.";
const char* kMaxPhotosInfo =
    "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.\n\nIf your bracketed photos are "
    "separated by 1 EV or less, you can reduce the number of source photos by discarding the intermediary "
    "exposures so that the photos are separated by 2 EV.";

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Describing a batch: runs on the worker, the photos side by side. A RAW
// photo is described by a reader process of its own, which costs some 2 ms
// more than the identification itself (0.5 ms for the test data's CR2);
// described one after another, three CR2s took 7 ms more to list.
void describe_batch(PhotoServices& services, std::vector<DescribedPhoto>& batch)
{
    const auto describe = [&services](DescribedPhoto& p) {
        p.typeCode = determineTypeFichier(p.path);
        const PhotoFormat format = photo_format_of_type(p.typeCode);
        // Before its description: a file replaced in between is listed with
        // the identity of the one it replaced, and told as changed at Next.
        p.file = services.identity(p.path);
        try {
            p.result = format == PhotoFormat::Unknown ? -1 : services.describe(p.path, format, &p.description);
        } catch (const std::bad_alloc&) {
            p.result = -4; // no exception leaves a worker
        }
    };
    const auto count = static_cast<int32_t>(std::min<size_t>(batch.size(), INT32_MAX));
    const int32_t threads = std::min(count, engine_processor_count());
    parallel_for_bands(threads, count, [&](int32_t first, int32_t end) {
        for (int32_t k = first; k < end; ++k)
            describe(batch[static_cast<size_t>(k)]);
    });
}

// The thumbnail pass over a checked batch: runs on the worker. `working` is
// the set's working size, set here from the first thumbnail when the list is
// empty. Thumbnails come back in list order up to the first photo that
// gives none.
struct ThumbnailPass {
    std::vector<SourcePhoto> batch;
    ImageShape working;
    int threads = 1;
    std::vector<Bytes> thumbnails;
    std::vector<LuminanceHistogram> histograms; // one per photo of the batch
    std::optional<PhotoFailure> failure;        // the photo the pass ended at, when it could not be decoded
    std::vector<std::string> notAdded;          // then, the photos after it
};

void make_thumbnails(PhotoServices& services, ThumbnailPass& pass)
{
    const size_t n = pass.batch.size();
    std::vector<PhotoImage> sources(n);
    std::vector<int> codes(n, 0);
    pass.histograms.assign(n, LuminanceHistogram{});
    // Embedded thumbnails are cheap, decoded photos are not: they are made
    // side by side; the sizing below stays in list order. The exposure
    // report's histogram is counted here, in one pass over pixels that are
    // in memory anyway (the photo is never decoded for it alone). A grey
    // photo is decoded as stored, one sample a pixel (its histogram is the
    // same), and its thumbnail spread to three once reduced: a grey TIFF,
    // decoded whole, would otherwise be held at three times its size.
    for_each_side_by_side(n, pass.threads, [&](size_t i) {
        const SourcePhoto& p = pass.batch[i];
        PhotoImage& s = sources[i];
        codes[i] = services.thumbnail(p.path, p.description, p.orientation, PhotoGrey::AsStored, &s);
        if (codes[i] > 0 && s.bits == 8) {
            const PixelRect content = s.embedded
                                          ? thumbnail_content(s.width, s.height, p.description.width, p.description.height)
                                          : PixelRect{0, 0, s.width, s.height};
            pass.histograms[i] =
                luminance_histogram(s.pixels.data(), s.pixels.size(), s.width, s.height, s.samples, content);
        }
    });
    // The list takes the photos before the one the pass ends at; the user
    // is told why, and which others were left out with it.
    const auto endAt = [&](size_t i, PhotoProblem problem) {
        const SourcePhoto& p = pass.batch[i];
        const PhotoSize size = photo_shown_size(p.description, p.orientation);
        pass.failure = PhotoFailure{p.path, problem, size.width, size.height};
        for (size_t k = i + 1; k < n; ++k)
            pass.notAdded.push_back(pass.batch[k].path);
    };
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] <= 0) {
            endAt(i, services.problem(pass.batch[i].path, codes[i]));
            break;
        }
        PhotoImage& s = sources[i];
        const bool grey = s.samples == 1 && s.greyAsStored;
        const int32_t samples = grey ? 3 : s.samples; // as the list shows them
        // An embedded thumbnail still to be turned a quarter swaps its sides.
        const bool mustTurn = s.pendingTurn >= 5;
        if (i == 0 && pass.working.width == 0) {
            // A reduced decode gives the shape of the photo it stands for.
            const Size size = s.fullWidth > 0 ? first_thumbnail_size(s.fullWidth, s.fullHeight, mustTurn)
                                              : first_thumbnail_size(s.width, s.height, mustTurn);
            pass.working = {size.width, size.height, samples, 8};
        }
        // Its pixels are not what its description said (the checks found
        // the set's channels there).
        if (samples != pass.working.samples) {
            endAt(i, PhotoProblem::Damaged);
            break;
        }
        Bytes thumbnail;
        int r = photo_fit_thumbnail(s, pass.working.width, pass.working.height, &thumbnail);
        if (r > 0 && grey) {
            try {
                thumbnail = photo_grey_as_rgb(thumbnail);
            } catch (const std::bad_alloc&) {
                r = -4;
            }
        }
        if (r < 0) {
            endAt(i, r == -4 ? PhotoProblem::NoMemory : r == -2 ? PhotoProblem::Unsupported : PhotoProblem::Damaged);
            break;
        }
        s = PhotoImage{}; // a full-size photo is let go as soon as it is reduced
        pass.thumbnails.push_back(std::move(thumbnail));
    }
}

// The channels the checks compare: a JPEG's components as it stores them
// (1 grey, 3 colour), so that grey and colour JPEGs are not mixed in a set;
// a TIFF, PSD or RAW photo counts as RGB whatever it stores. Whatever they
// store, every photo is decoded to three samples (decode_photo), the set's
// working samples.
int32_t checked_channels(const PhotoDescription& d)
{
    return d.format == PhotoFormat::Jpeg ? d.samples : 3;
}
constexpr int32_t kWorkingSamples = 3;

// What a channel count is, in the words of the channel alert.
std::string channels_kind(int32_t channels)
{
    switch (channels) {
    case 1: return localized_string("grey (one channel)");
    case 3: return localized_string("in colour (three channels)");
    default: return localized_format("of %d channels", channels);
    }
}

// The channel alert's second part: the photos of the set and of the refused
// addition whose channels differ from most of the others, named by kind,
// and what to do. Ties go to the set's first photo (`reference`). A photo
// of the addition that could not be described is left out: it has its own
// refusal.
std::string mixed_channels_text(const std::vector<SourcePhoto>& listed, const std::vector<DescribedPhoto>& batch,
                                int32_t reference)
{
    struct Named {
        std::string name;
        int32_t channels;
        bool listed;
    };
    std::vector<Named> all;
    for (const SourcePhoto& p : listed)
        all.push_back({path_file_name(p.path), checked_channels(p.description), true});
    for (const DescribedPhoto& p : batch)
        if (p.result >= 0)
            all.push_back({path_file_name(p.path), checked_channels(p.description), false});
    std::map<int32_t, size_t> counts;
    for (const Named& n : all)
        ++counts[n.channels];
    int32_t most = reference;
    for (const auto& [channels, count] : counts)
        if (count > counts[most])
            most = channels;
    std::string text;
    bool oddListed = false;
    for (const auto& [channels, count] : counts) {
        if (channels == most)
            continue;
        std::string names;
        for (const Named& n : all)
            if (n.channels == channels) {
                names += (names.empty() ? "" : ", ") + n.name;
                oddListed = oddListed || n.listed;
            }
        text += localized_format(count == 1 ? "%s is %s. " : "%s are %s. ", names.c_str(),
                                 channels_kind(channels).c_str());
    }
    text += localized_format(counts[most] == 1 ? "The other photo is %s." : "The other photos are %s.",
                             channels_kind(most).c_str());
    // A listed photo stays listed when an addition is refused: the list
    // is made again.
    text += "\r\n\r\n" + localized_string(oddListed ? "Reset the list, then add photos of one kind only: all in "
                                                         "colour, or all grey."
                                                       : "Add photos of one kind only: all in colour, or all grey.");
    return text;
}

// The orientation the set records for saving: a TIFF's tag, a JPEG's unless
// the program turns it itself (then 1), none for PSD and RAW photos.
int32_t recorded_orientation(const PhotoDescription& d, int32_t shown)
{
    switch (d.format) {
    case PhotoFormat::Tiff: return d.orientation;
    case PhotoFormat::Jpeg: return shown != 1 ? 1 : d.orientation;
    default: return 0;
    }
}

} // namespace

void ImageSelectionModel::addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view,
                                            BackgroundRunner& runner)
{
    if (!buttonsEnabled_ || busy_) {
        std::fprintf(stderr, "addPhotosWithPath - the set is busy; %zu photos not added\n", paths.size());
        return;
    }
    const size_t listed = document_.photos.size();
    if (listed >= 5) {
        show_step1_alert("Error", localized_string(kMaxPhotos));
        return;
    }
    std::vector<std::string> taken = paths;
    if (listed + paths.size() > 5) {
        show_step1_alert("Information", localized_string(kMaxPhotosInfo));
        taken.resize(5 - listed);
    }
    if (taken.empty())
        return;
    // The folder is remembered even when the checks then fail.
    defaults_.setString(kImageSelectionDefaultFolder, taken.front());
    defaults_.synchronize();
    busy_ = true;
    if (view)
        view->step1Busy(true);

    auto described = std::make_shared<std::vector<DescribedPhoto>>();
    for (const auto& p : taken)
        described->push_back(DescribedPhoto{p, 0, -1, {}, {}});
    PhotoServices& services = services_;
    runner.run([&services, described] { describe_batch(services, *described); },
               [this, view, described, &runner, &services] {
                   auto pass = std::make_shared<ThumbnailPass>();
                   if (checkBatch(*described, &pass->batch) < 0) {
                       finishAdding(view, 0);
                       return;
                   }
                   if (view) {
                       view->selectLastTab();
                       view->showStatusText(localized_string("Generating thumbnails..."));
                   }
                   // The list's thumbnail size, also after a preview load
                   // has set the set to work at another size.
                   pass->working = document_.photos.empty() ? ImageShape{} : document_.thumbnail;
                   pass->threads = processorCount;
                   runner.run([&services, pass] { make_thumbnails(services, *pass); },
                              [this, view, pass] {
                                  ZQHdrImageDocument& doc = document_;
                                  if (view)
                                      view->hideStatusText();
                                  doc.working = pass->working;
                                  doc.thumbnail = {doc.working.width, doc.working.height, doc.working.samples, 8};
                                  // Photos that passed the checks but got no
                                  // thumbnail are not listed.
                                  const size_t made = pass->thumbnails.size();
                                  for (size_t i = 0; i < made; ++i) {
                                      SourcePhoto& photo = pass->batch[i];
                                      photo.thumbnail = std::move(pass->thumbnails[i]);
                                      photo.histogram = pass->histograms[i];
                                      doc.photos.push_back(std::move(photo));
                                  }
                                  doc.updateExifFound();
                                  if (view && made > 0)
                                      view->refreshCombinedThumbnail();
                                  finishAdding(view, static_cast<int>(made));
                                  // Shown over the list of the photos
                                  // before it, which stay.
                                  if (pass->failure)
                                      show_photo_failure("addPhotosWithPath", *pass->failure, pass->notAdded,
                                                         FailedPhoto::BeingAdded);
                              });
               });
}

int ImageSelectionModel::addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view)
{
    InlineRunner now;
    const size_t before = document_.photos.size();
    addPhotosWithPath(paths, view, now);
    return static_cast<int>(document_.photos.size() - before);
}

void ImageSelectionModel::finishAdding(Step1View* view, int listed)
{
    busy_ = false;
    if (view) {
        view->step1Busy(false);
        view->photosAdded(listed);
    }
}

int ImageSelectionModel::checkSourceAndGetInfo(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return 0;
    defaults_.setString(kImageSelectionDefaultFolder, paths.front());
    defaults_.synchronize();
    std::vector<DescribedPhoto> batch;
    for (const auto& p : paths)
        batch.push_back(DescribedPhoto{p, 0, -1, {}, {}});
    describe_batch(services_, batch);
    std::vector<SourcePhoto> rows;
    if (checkBatch(batch, &rows) < 0)
        return -1;
    for (auto& row : rows)
        document_.photos.push_back(std::move(row));
    document_.updateExifFound();
    return 0;
}

int ImageSelectionModel::checkBatch(const std::vector<DescribedPhoto>& batch, std::vector<SourcePhoto>* rows)
{
    if (batch.empty())
        return 0;
    const SetDescription& set = document_.description;
    ImageShape ref = set.size;
    int32_t iccLength = set.iccLength, dpi = set.dpi, orientation = set.orientation;
    const std::string refExt = path_extension(batch.front().path);
    // What the set's first photo brings is collected here and committed only
    // when the whole batch passes: a failed batch leaves the set as it was,
    // and a new set never inherits an earlier photo's profile or caption.
    const bool newSet = document_.photos.empty();
    int32_t channels = newSet ? 0 : checked_channels(document_.photos.front().description);
    Bytes profile = newSet ? Bytes{} : set.profile;
    GpsRecord gps = newSet ? GpsRecord{} : set.gps;
    Bytes iptc = newSet ? Bytes{} : set.iptc;
    std::vector<SourcePhoto> checked;

    auto fail = [](const std::string& message) {
        show_step1_alert("Error", message);
        return -1;
    };
    // A refusal that names one photo of the addition also names the others
    // it takes with it: the list stays as it was, and a user who dropped
    // four photos would otherwise look for three that are not there.
    auto failNaming = [&](size_t refused, const std::string& message) {
        std::vector<std::string> others;
        for (size_t k = 0; k < batch.size(); ++k)
            if (k != refused)
                others.push_back(batch[k].path);
        const std::string leftOut = photos_not_added_text(others, LeftOut::With);
        return fail(leftOut.empty() ? message : message + "\r\n\r\n" + leftOut);
    };

    for (size_t i = 0; i < batch.size(); ++i) {
        const DescribedPhoto& p = batch[i];
        const std::string name = path_file_name(p.path);
        if (!same_ignoring_case(path_extension(p.path), refExt))
            return fail(localized_string("All images should have the same file extension.\r\n\r\n"));
        const bool raw = is_raw_type(p.typeCode);
        if (p.result < 0) {
            // A reader's code says nothing the user can act on: the reason in
            // words comes from the file (gone, locked, empty, another kind
            // of file, a layout not read, damaged).
            const PhotoProblem why =
                services_.describeProblem(p.path, photo_format_of_type(p.typeCode), p.result);
            // The program's own RAW reader could not be started: said once
            // for the whole addition, no photo blamed.
            if (is_raw_reader_start_problem(why)) {
                std::vector<std::string> all;
                for (const DescribedPhoto& each : batch)
                    all.push_back(each.path);
                return fail(raw_reader_start_message(why, all));
            }
            return failNaming(i, (raw ? localized_format("Could not read %s\r\n", name.c_str())
                                      : localized_format("Could not get image information for %s\r\n", name.c_str())) +
                                     photo_problem_text(why));
        }
        const PhotoDescription& d = p.description;
        const int32_t shown = photo_shown_orientation(d);
        const PhotoSize size = photo_shown_size(d, shown);
        const ImageShape shape{size.width, size.height, kWorkingSamples, d.bits};
        // Listed, a thinner photo would fail at Process (or, thinner than a
        // thumbnail pixel, vanish from the list): it is refused here, with
        // its size and the bound.
        if (shape.width < kMinPhotoSide || shape.height < kMinPhotoSide)
            return failNaming(i,
                              localized_format("Could not add %s\r\n", name.c_str()) +
                                  localized_format("The photo is %d x %d pixels: each side must be at least %d pixels.",
                                                   shape.width, shape.height, kMinPhotoSide));
        // A photo the computer could not hold even alone is refused now,
        // before its thumbnail is decoded: libjpeg alone reserved 8.6 GB for
        // the thumbnail of a legal 65500 x 65500 grey JPEG, and a system
        // limit then had the file called damaged. A file whose data cannot
        // hold the size it declares is a damaged one, not a large photo.
        if (!memory_room_holds(least_bytes_to_process(shape.width, shape.height))) {
            if (const int holds = services_.declaredSizeHolds(p.path, d); holds < 0)
                return failNaming(i, localized_format("Could not get image information for %s\r\n", name.c_str()) +
                                         photo_problem_text(services_.describeProblem(p.path, d.format, holds)));
            return failNaming(i, localized_format("Could not add %s\r\n", name.c_str()) +
                                     photo_too_large_text(shape.width, shape.height));
        }
        SourcePhoto row;
        row.path = p.path;
        row.description = d;
        row.file = p.file;
        row.orientation = shown;
        checked.push_back(std::move(row));
        if (i == 0 && newSet) {
            dpi = raw ? 0 : d.resolution;
            iccLength = d.iccLength;
            orientation = recorded_orientation(d, shown);
            profile = d.iccProfile;
            gps = d.gps;
            iptc = d.iptc;
            ref = shape;
            channels = checked_channels(d);
            continue;
        }
        if (!raw && d.resolution != dpi)
            dpi = 0;
        if (d.iccLength != iccLength)
            iccLength = 0;
        if (shape.width != ref.width || shape.height != ref.height)
            return fail(localized_format(
                "Images do not have the same dimension - first image is %dx%d but image # %d is %dx%d", ref.width,
                ref.height, static_cast<int>(i + 1), shape.width, shape.height));
        if (checked_channels(d) != channels)
            return fail(localized_string("Images do not have the same number of channels") + "\r\n" +
                        mixed_channels_text(document_.photos, batch, channels));
        if (shape.bits != ref.bits)
            return fail(localized_string("Images do not have the same number of bits per channel. "));
    }

    SetDescription& out = document_.description;
    out.size = ref;
    out.iccLength = iccLength;
    out.dpi = dpi;
    out.orientation = orientation;
    out.profile = iccLength > 0 ? std::move(profile) : Bytes{};
    out.gps = gps;
    out.iptc = std::move(iptc);
    *rows = std::move(checked);
    return 0;
}

std::optional<PhotoImage> ImageSelectionModel::bmpFromRAW(const std::string& path, const RawInfo& info,
                                                          const RawConversion& conversion) const
{
    if (!conversion.ConversionType)
        return std::nullopt;
    RawDevelopment settings;
    settings.conversionType = *conversion.ConversionType;
    settings.outputColorSpace = conversion.OutputColorSpace;
    settings.temperature = conversion.Temperature;
    settings.highlightRecovery = conversion.HighlightRecoveryNeeded == 1;
    settings.turnByFlip = conversion.FlipNeeded == 1;
    settings.threads = rawDevelopThreads_;
    PhotoImage image;
    if (services_.develop(path, info, settings, &image) <= 0)
        return std::nullopt;
    return image;
}

std::optional<DecodedPhoto> ImageSelectionModel::getImageData(const SourcePhoto& photo, int retrievalType,
                                                              int* code) const
{
    return decode_source_photo(services_, photo, retrievalType, code);
}

std::optional<DecodedPhoto> decode_source_photo(PhotoServices& services, const SourcePhoto& photo, int retrievalType,
                                                int* code, PhotoGrey grey)
{
    PhotoDescription d = photo.description;
    if (code)
        *code = -1;
    if (d.format == PhotoFormat::Unknown)
        return std::nullopt;
    // Retrieval type 2 reads a RAW file the way a TIFF is read.
    if (d.format == PhotoFormat::Raw && retrievalType == 2)
        d.format = PhotoFormat::Tiff;
    PhotoImage image;
    const PhotoPurpose purpose = retrievalType == 0 ? PhotoPurpose::FullResolution : PhotoPurpose::Preview;
    const int r = services.decode(photo.path, d, purpose, photo.orientation, grey, &image);
    if (code)
        *code = r;
    if (r <= 0)
        return std::nullopt;
    DecodedPhoto out;
    out.wImage = image.width;
    out.hImage = image.height;
    out.sppImage = image.samples;
    out.bpsImage = 8;
    // The profile the description accepted, not one read from the file again:
    // Steps 2 and 3 show the photos through the profile the set lists and
    // saves, judged once by one rule (a profile beyond the size bound, or one
    // whose chunks do not hold together, is no profile on either road).
    if (!d.iccProfile.empty())
        out.colorSyncProfileData = std::move(d.iccProfile);
    out.imageBufData = std::make_shared<const Bytes>(std::move(image.pixels));
    return out;
}

std::optional<DecodedPhoto> ImageSelectionModel::getImageData(const std::string& path, int retrievalType) const
{
    for (const SourcePhoto& p : document_.photos)
        if (p.path == path)
            return getImageData(p, retrievalType);
    SourcePhoto photo;
    photo.path = path;
    const PhotoFormat format = photo_format_of_type(determineTypeFichier(path));
    if (format == PhotoFormat::Unknown || services_.describe(path, format, &photo.description) < 0)
        return std::nullopt;
    photo.orientation = photo_shown_orientation(photo.description);
    return getImageData(photo, retrievalType);
}

std::optional<std::vector<MergePhoto>> ImageSelectionModel::loadPreviewPhotos(Size preview, Bytes* profile,
                                                                               PhotoFailure* failed)
{
    return load_preview_photos(services_, document_, preview, profile, failed);
}

std::optional<std::vector<MergePhoto>> load_preview_photos(PhotoServices& services, ZQHdrImageDocument& doc,
                                                           Size preview, Bytes* profile, PhotoFailure* failed,
                                                           const std::function<void(const SourcePhoto&)>& loading)
{
    ImageShape& full = doc.description.size;
    std::vector<MergePhoto> out;
    for (const SourcePhoto& photo : doc.photos) {
        if (!photo.selected)
            continue;
        if (loading)
            loading(photo);
        // A RAW file replaced by another camera's cannot be told by the
        // size it decodes to: its embedded preview may rightly be smaller
        // than the photo listed, and a development takes the listed size
        // (the other photo cut or widened to it). Its file is asked instead
        // whether it is still the photo listed, as a JPEG's or TIFF's decoded
        // size tells.
        if (photo.description.format == PhotoFormat::Raw)
            if (auto changed =
                    listed_photo_changed(services, photo.path, photo.description, photo.file, photo.orientation)) {
                std::fprintf(stderr, "load_preview_photos - %s is not the RAW photo listed\n", photo.path.c_str());
                if (failed)
                    *failed = *changed;
                return std::nullopt;
            }
        int code = 0;
        // A grey photo is decoded as it is stored, one sample a pixel, and
        // spread to the set's three once reduced: held whole at three it
        // would cost three times its decode (a 30000 x 30000 grey JPEG 2.7
        // GB for 900 MB), and reduced then spread it is the same, the
        // resampler taking each sample of a pixel alike.
        auto decoded = decode_source_photo(services, photo, 1, &code, PhotoGrey::AsStored);
        if (!decoded) {
            if (failed) {
                const PhotoSize size = photo_shown_size(photo.description, photo.orientation);
                *failed = PhotoFailure{photo.path, services.problem(photo.path, code), size.width, size.height};
            }
            return std::nullopt;
        }
        const int32_t spp = decoded->sppImage;
        const bool grey = spp == 1;
        const int32_t samples = grey ? 3 : spp; // as the workflow takes them
        if (decoded->wImage != full.width || decoded->hImage != full.height || samples != full.samples) {
            if (photo.description.format != PhotoFormat::Raw) {
                std::fprintf(stderr,
                             "inconsistent dimensions for loaded images - %d x %d  %d   vs   %d x %d  %d\n",
                             decoded->wImage, decoded->hImage, decoded->sppImage, full.width, full.height,
                             full.samples);
                if (failed)
                    *failed = PhotoFailure{photo.path, PhotoProblem::Changed, decoded->wImage, decoded->hImage};
                return std::nullopt;
            }
            full.width = decoded->wImage;
            full.height = decoded->hImage;
            full.samples = samples;
        }
        if (!decoded->imageBufData)
            continue;
        const bool reduce = full.width > preview.width;
        const int32_t w = reduce ? preview.width : full.width, h = reduce ? preview.height : full.height;
        SharedBytes pixels = decoded->imageBufData;
        if (reduce) {
            Bytes small;
            try {
                small.resize(static_cast<size_t>(w) * h * spp);
            } catch (const std::bad_alloc&) {
                continue;
            }
            if (resample_area(full.width, full.height, full.width * spp, w, h, w * spp, spp, 8, pixels->data(),
                              small.data()) < 0)
                continue;
            pixels = std::make_shared<const Bytes>(std::move(small));
        }
        if (grey) {
            try {
                pixels = std::make_shared<const Bytes>(photo_grey_as_rgb(*pixels));
            } catch (const std::bad_alloc&) {
                continue;
            }
        }
        doc.working = {w, h, full.samples, 8};
        out.push_back(MergePhoto{std::move(pixels), photo.description.exif, true});
    }
    // The set's profile, the one its list shows through and its saved file
    // embeds; not the first ticked photo's, which is another photo's when
    // the first is unticked, and a profile the saved file will not carry
    // when the photos' profiles differ.
    if (profile)
        *profile = doc.description.profile;
    return out;
}

void ImageSelectionModel::handleChangedStateAtIndex(int index, Step1View* view)
{
    auto& photos = document_.photos;
    if (!buttonsEnabled_ || busy_ || index < 0 || static_cast<size_t>(index) >= photos.size())
        return;
    SourcePhoto& photo = photos[static_cast<size_t>(index)];
    const bool was = photo.selected;
    photo.selected = !was;
    if (!view)
        return;
    if (was && imageCount() == 0) {
        view->showResultAndNext(false);
        return;
    }
    view->refreshCombinedThumbnail();
    view->showResultAndNext(true);
}

ExposureReport ImageSelectionModel::analyseSourcePhotos() const
{
    std::vector<ReportPhoto> rows;
    for (const SourcePhoto& p : document_.photos)
        rows.push_back({p.selected, &p.histogram, &p.description.exif});
    return analyse_source_photos(rows);
}

std::string ImageSelectionModel::setName() const
{
    return document_.photos.empty() ? std::string() : path_file_name(document_.photos.front().path);
}

void ImageSelectionModel::resetImageSelection(Step1View* view)
{
    document_.resetPhotos();
    if (view)
        view->showResultAndNext(false);
}

} // namespace tv
