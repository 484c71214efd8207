/*
 * Carries a set of photos through one full-resolution pass, from decoded or saved pixels to the
 * final tone-mapped or fused image. plan_full_res_pass decides what earlier work can be used
 * again, begin_full_res_job copies what the pass needs into the job, processAtFullRes runs it, and
 * adopt_full_res_results moves the results into the set's document. During the pass the work goes
 * on in the job's own document; the photo list is the one thing still read from the set's, through
 * runOnMain. Failures travel as result codes, with the photo concerned in failedPhoto when it is
 * known, and full_res_failure_message puts them into words.
 */
#include "app/common/full_resolution.h"

#include "app/common/background_work.h"

#include "app/common/merge_settings.h"
#include "app/common/temporary_files.h"
#include "merge/merge.h"
#include "tonemap/tonemap.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

namespace tv {

namespace {

constexpr const char* kRawDescription =
    "RAW files store information captured by your camera's sensor in separate color channels and encode this "
    "information in a proprietary format. This is why a RAW file can't be viewed or merged until it is converted.";
constexpr const char* kGhostDescription =
    "'Ghosts' are artifacts that appear when merging bracketed photos of a dynamic scene. For example, people "
    "walking will appear multiple times in the merged image, faded and in different positions. Tonalvista detects "
    "ghosts and removes them when merging to HDR.";
constexpr const char* kFusionDescription =
    "Exposure Fusion combines the best parts of your photos into a single image. The details in the brightest "
    "areas are taken from the underexposed photos, and the details from the dark areas come from the overexposed "
    "ones.";

void post_stage(const FullResJob& job, const std::string& headline, const std::string& description)
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, &job,
                                             {{kProgressText, headline},
                                              {kProgressDescription, description},
                                              {kProgressStatus, -1.0}});
}

// Needs head + 3 + tail to be no more than limit, or the shortened name could come out longer than
// the one it replaces.
std::string shorten(const std::string& name, size_t limit, size_t head, size_t tail)
{
    if (name.size() <= limit)
        return name;
    return name.substr(0, head) + "..." + name.substr(name.size() - tail);
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The selected photos decoded into one stack. Fills shape and records.
int32_t load_photos(FullResJob& job, Bytes& stack, ImageShape& shape, std::vector<ExifRecord>& records)
{
    std::vector<FullResPhoto> list;
    // photoList reads the set's document, which belongs to the main thread. The result is a copy,
    // and selected holds pointers into it, so list must not change from here on.
    job.runOnMain([&] { list = job.photoList(); });
    std::vector<const FullResPhoto*> selected;
    for (const FullResPhoto& p : list)
        if (p.selected)
            selected.push_back(&p);
    if (selected.empty())
        return kFullResDecodeFailed;
    shape = selected[0]->expected;
    shape.bits = 8;
    const auto count = static_cast<int32_t>(selected.size());
    // Checked before memory is taken or a photo decoded. The stack has slots of one size, so a
    // photo of another size has no place in it.
    for (const FullResPhoto* p : selected)
        if (p->expected.width != shape.width || p->expected.height != shape.height ||
            p->expected.samples != shape.samples) {
            std::fprintf(stderr, "*** Inconsistent dimensions for loaded images\n");
            return kFullResInconsistentSize;
        }
    try {
        stack = photo_stack_buffer(count, shape.width, shape.height, shape.samples, 8);
    } catch (const std::bad_alloc&) {
        return kFullResNoMemory;
    }
    if (stack.empty())
        return kFullResNoMemory;
    records.clear();
    // Writes the pixels straight into slot i of the stack, with no buffer between. A decodeInto
    // set on the job takes the place of the normal decoder. Different slots don't overlap, which
    // is what lets several calls run at the same time.
    auto decode = [&](int32_t i) {
        const FullResPhoto& p = *selected[static_cast<size_t>(i)];
        const PhotoSlot slot = photo_stack_slot(stack.data(), i, shape.width, shape.height, shape.samples, 8);
        return job.decodeInto ? job.decodeInto(p, slot)
                              : decode_photo_into(p.path, p.description, PhotoPurpose::FullResolution, p.orientation,
                                                  slot);
    };
    // JPEG and TIFF photos decode side by side, one thread each, into their
    // own slots: libjpeg decodes a photo on one core, so one after another
    // the decoding of a bracket would take its sum. Each is announced before
    // the decoding starts. RAW photos go one at a time: their development spreads over
    // every core and needs several photos' worth of memory.
    bool anyRaw = false;
    // One RAW photo among the selection sends all of them down the one-at-a-time path.
    for (const FullResPhoto* p : selected)
        anyRaw = anyRaw || p->description.format == PhotoFormat::Raw;
    // One result for each photo, so threads decoding side by side write to different elements and
    // need no lock. Photos not reached after a break keep 0, but the check below returns at the
    // failed photo before it gets to them.
    std::vector<int> codes(selected.size(), 0);
    if (!anyRaw && count > 1) {
        for (int32_t i = 0; i < count; ++i)
            post_stage(job, localized_string("Loading") + " " + full_res_short_name(file_name(selected[size_t(i)]->path)) + "...",
                       std::string());
        // There is no early stop here: a failed photo does not keep the others from being decoded,
        // and its code is looked at afterwards.
        for_each_side_by_side(selected.size(), count,
                              [&](size_t i) { codes[i] = decode(static_cast<int32_t>(i)); });
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const FullResPhoto& p = *selected[static_cast<size_t>(i)];
            const bool raw = p.description.format == PhotoFormat::Raw;
            // A RAW file replaced since Next: told by its file, not by the
            // size it decodes to (load_preview_photos says why).
            if (raw)
                if (auto changed = listed_photo_changed(*job.services, p.path, p.description, p.file, p.orientation)) {
                    std::fprintf(stderr, "*** %s is not the RAW photo listed\n", p.path.c_str());
                    job.failedPhoto = changed;
                    // Both outcomes stop the pass before the costly development starts; a changed
                    // file is told as a size problem, anything else as a failed decode.
                    return changed->problem == PhotoProblem::Changed ? kFullResInconsistentSize
                                                                     : kFullResDecodeFailed;
                }
            post_stage(job,
                       localized_string(raw ? "Converting RAW file" : "Loading") + " " +
                           full_res_short_name(file_name(p.path)) + "...",
                       raw ? localized_string(kRawDescription) : std::string());
            codes[size_t(i)] = decode(i);
            if (codes[size_t(i)] < 0)
                break;
        }
    }
    // Going through the codes in list order names the first failed photo of the list, not the
    // first to fail in time. It also puts records in the order of the slots, which the merge and
    // the fusion rely on to match exposure data with pixels.
    for (int32_t i = 0; i < count; ++i) {
        const int r = codes[size_t(i)];
        if (r == -2) {
            // Its decode refused the size the set has for it: the photo is
            // named, with what its file now holds (another size, for one
            // replaced since Next), not only the code. A RAW file that is
            // the one listed was read the other way than at Next (its
            // preview or its development, which memory decides): the set's
            // photos would not agree, and none is stretched to the others.
            const FullResPhoto& p = *selected[size_t(i)];
            std::fprintf(stderr, "*** Inconsistent dimensions for loaded images: %s\n", p.path.c_str());
            PhotoServices& services = *job.services;
            job.failedPhoto = listed_photo_changed(services, p.path, p.description, p.file, p.orientation);
            if (!job.failedPhoto)
                job.failedPhoto =
                    PhotoFailure{p.path,
                                 p.description.format == PhotoFormat::Raw ? PhotoProblem::RawReadAnotherWay
                                                                          : services.problem(p.path, r),
                                 p.expected.width, p.expected.height};
            return kFullResInconsistentSize;
        }
        if (r < 0) {
            const FullResPhoto& p = *selected[size_t(i)];
            job.failedPhoto =
                PhotoFailure{p.path, job.services->problem(p.path, r), p.expected.width, p.expected.height};
            return kFullResDecodeFailed;
        }
        // The exposure data is the one read when the photo was listed; the decoding does not bring
        // a new one.
        records.push_back(selected[size_t(i)]->description.exif);
    }
    return kFullResDone;
}

// The record the engines are given for photos of `shape`: 8 bits in, 16 out,
// rows of width x samples.
ImageDims processing_dims(const ImageShape& shape)
{
    ImageDims dims{};
    dims.width = shape.width;
    dims.height = shape.height;
    dims.samplesPerPixel = shape.samples;
    dims.bitsIn = shape.bits;
    dims.bitsOut = 16;
    // Counted in samples, not bytes: 18000 for an RGB photo 6000 wide, whatever the bit depth.
    dims.rowLength = shape.width * shape.samples;
    return dims;
}

// The tone-mapped image, or null with *code set to the front's reason.
SharedBytes tone_map(FullResJob& job, const SharedBytes& hdr, const ImageShape& shape, int32_t* code)
{
    ToneMap tm;
    // The parameters go to the one setter that belongs to the method, and the same method picks
    // the call further down. A method added to one switch must be added to both.
    if (job.params) {
        switch (job.method) {
        case kMethodDetailsEnhancer: tm.setTMParam1(job.params); break;
        case kMethodToneCompressor: tm.setTMParam2(job.params); break;
        case kMethodContrastOptimizer: tm.setTMParam3(job.params); break;
        case kMethodDazaZuzuzeve: tm.setTMParam4(job.params); break;
        default: break;
        }
    } else {
        tm.setParamToDefault();
    }
    tm.setImageDimsFrom(processing_dims(shape));
    tm.setDocType(0);
    // The photo's size as Step 2 was told it, not the merge's (an alignment
    // crop takes a few pixels off): the saved image wraps and smooths as
    // every preview and thumbnail of the photo did.
    const ImageShape& photo = job.doc.description.size;
    tm.setPhotoSize({photo.width, photo.height});
    // A view of the merged image, not a copy; the caller's hdr keeps the bytes alive until the
    // tone mapping is done.
    const std::span<const uint8_t> source(hdr->data(), hdr->size());
    std::optional<ByteVector> out;
    switch (job.method) {
    case kMethodDetailsEnhancer: out = tm.enhancerToneMap(true, source); break;
    case kMethodToneCompressor: out = tm.compressorToneMap(true, source); break;
    case kMethodContrastOptimizer: out = tm.optimizerToneMap(true, false, source, nullptr); break;
    case kMethodDazaZuzuzeve: out = tm.zuzuzeveTonemapped(true, source); break;
    default: break;
    }
    *code = tm.lastResult();
    return out ? std::make_shared<const Bytes>(std::move(*out)) : nullptr;
}

// Fuses the stack into the final image, after finding ghosts when the job asks for it. The number
// of photos comes from records, so records must have one entry for each photo in the stack. *code
// gets the fusion's own result, whether or not there is an image.
SharedBytes fuse(FullResJob& job, Bytes& stack, const ImageShape& shape, const std::vector<ExifRecord>& records,
                 int32_t* code)
{
    const auto count = static_cast<int32_t>(records.size());
    Bytes mask;
    if (job.needDeghost) {
        post_stage(job, localized_string("Detecting ghosts..."), localized_string(kGhostDescription));
        // Made from the photos as they stand in the stack, so any alignment must be finished by
        // now. An empty mask means that none could be made, and the fusion then runs without one.
        mask = ghost_mask_for_photos(stack.data(), count, shape, records, job.doc.exifFound, job.settings);
    }
    Fusion fusion;
    // The pass's own alert tells of a failure, in the words it uses for
    // every method; the object's alert would be a second one.
    fusion.setShowsAlerts(false);
    if (job.fusionEngine)
        fusion.setEngine(job.fusionEngine);
    if (job.params)
        fusion.setParam(*job.params);
    else
        fusion.setParamToDefault();
    fusion.setImageDimsFrom(processing_dims({shape.width, shape.height, shape.samples, 8}));
    fusion.setImageCount(count);
    std::vector<ByteVector> meta;
    // The fusion takes each record as plain bytes, in the order of the photos.
    for (const ExifRecord& r : records)
        meta.emplace_back(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r);
    fusion.setMetadataArr(std::move(meta));
    post_stage(job, localized_string("Fusing images..."), localized_string(kFusionDescription));
    auto out = fusion.processFusion(stack, mask.empty() ? nullptr : &mask, job.method);
    *code = fusion.lastResult();
    return out ? std::make_shared<const Bytes>(std::move(*out)) : nullptr;
}

void stage_ended(const FullResJob& job, const char* stage)
{
    if (job.stageEnded)
        job.stageEnded(stage);
}

// Writes the temporary file of the aligned photos on a second thread while
// `next` runs: the write (216 MB for three 24 MP photos, 0.45 s and more on a
// loaded machine) served only a later re-Process, and the job waited for it.
// `next` must leave the photos as they are and not touch the document.
// False when the file could not be written.
bool dump_beside(ZQHdrImageDocument& doc, const Bytes& photos, const std::function<void()>& next)
{
    // The writing task sets this through a reference, so run_side_by_side must not return before
    // both tasks have ended.
    bool written = true;
    run_side_by_side([&] { written = doc.writeSourcePhotosDump(photos.data(), photos.size()); }, next);
    return written;
}

// Runs the pass from one of three sources: photos decoded now, the aligned photos of an earlier
// pass, or an HDR image already merged. Methods from the details enhancer to kMethodDazaZuzuzeve
// merge first unless they were given the HDR image, then tone map; the two fusion methods work on
// the stack directly. Any other method leaves final null and ends in kFullResNoFinalImage.
int32_t run_pass(FullResJob& job)
{
    const bool reload = job.arguments.loadAndAlign();
    const bool nr = job.arguments.noiseReduction();
    ZQHdrImageDocument& doc = job.doc;
    Bytes stack;
    std::vector<ExifRecord> records = job.selectedMetadata;
    ImageShape shape = doc.working;
    shape.bits = 8;

    if (reload) {
        if (const int32_t r = load_photos(job, stack, shape, records); r < 0)
            return r;
        // The merge and the alignment work through the document, so it must hold the decoded size
        // before they start.
        doc.working = shape;
        doc.setZQImageInfosFrom({{kCountSourcePhotos, static_cast<int64_t>(records.size())}});
        job.selectedMetadata = records;
        stage_ended(job, "decode");
    } else if (!job.arguments.selectedSourceOrig.empty() && !job.arguments.mergedHdrData) {
        // The aligned photos of the temporary file, end to end.
        const auto& photos = job.arguments.selectedSourceOrig;
        const auto photoBytes = photo_stack_bytes(1, shape.width, shape.height, shape.samples, 8);
        if (!photoBytes)
            return kFullResInconsistentSize;
        try {
            // Taking the full size at once keeps the inserts below from moving the photos already
            // copied, and a lack of memory shows here, where it gets its own code.
            stack.reserve(*photoBytes * photos.size());
        } catch (const std::bad_alloc&) {
            return kFullResNoMemory;
        }
        for (const SharedBytes& p : photos) {
            // The sizes must match exactly: one photo too short or too long would shift all that
            // follow it in the stack.
            if (!p || p->size() != *photoBytes) {
                std::fprintf(stderr, "*** Inconsistent dimensions for loaded images\n");
                return kFullResInconsistentSize;
            }
            stack.insert(stack.end(), p->begin(), p->end());
        }
        // Blank records stand in when the numbers disagree, because later steps count the photos
        // by their records. The price is that the exposure data is lost for the whole set.
        if (records.size() != photos.size())
            records.assign(photos.size(), ExifRecord{});
    }
    doc.bpsOut = 16;

    SharedBytes final;
    int32_t engineCode = 0; // the tone mapping's or the fusion's result
    if (job.method >= kMethodDetailsEnhancer && job.method <= kMethodDazaZuzuzeve) {
        SharedBytes hdr = job.arguments.mergedHdrData;
        if (!hdr) {
            PreviewMerge merge(doc, job.settings, job.processorCount);
            // Photos from the temporary file were aligned before they were written, so -1 is
            // passed in place of an alignment type. The stack is moved into the merge and must not
            // be used afterwards.
            hdr = merge.mergedHDRimageFromStack(std::move(stack), records, reload ? getAlignType(job.settings) : -1,
                                                nr, job.needDeghost);
            if (!hdr) {
                std::fprintf(stderr, "*** processAtFullRes - mergedHDRimageFrom returned nil\n");
                return kFullResMergeFailed;
            }
            // The merge can crop the photos while aligning them, so the size is read again before
            // the tone mapping describes the HDR image with it.
            shape = doc.working;
            shape.bits = 8;
            stage_ended(job, "merge");
        }
        final = tone_map(job, hdr, shape, &engineCode);
        stage_ended(job, "tone map");
    } else if (job.method == kMethodFusionNatural || job.method == kMethodFusionInterior) {
        const auto count = static_cast<int32_t>(records.size());
        if (reload) {
            PreviewMerge merge(doc, job.settings, job.processorCount);
            merge.useWorkingSize();
            const int32_t alignType = getAlignType(job.settings);
            // A single photo has nothing to be aligned with, and a negative type means that no
            // alignment is wanted.
            if (alignType >= 0 && count >= 2) {
                merge.alignPhotoStack(stack, count, alignType, alignment_crop(job.settings), true);
                // The alignment works on the stack in place and may crop it. shape and the
                // document must both follow, or the fusion would read rows of the wrong length.
                shape = merge.mergeShape();
                doc.working = shape;
            }
            stage_ended(job, "align");
        }
        // Captures by reference, so it sees the stack and shape as the alignment left them.
        auto fuseNow = [&] { final = fuse(job, stack, shape, records, &engineCode); };
        // Interior lays its two layers over the first photos: the file is
        // written before it starts.
        bool written = true;
        if (reload && job.method != kMethodFusionInterior) {
            written = dump_beside(doc, stack, fuseNow);
        } else {
            // Without a reload the photos came from such a file already, so nothing is written and
            // written stays true.
            written = !reload || doc.writeSourcePhotosDump(stack.data(), stack.size());
            fuseNow();
        }
        // A failed write is logged and the pass goes on: the fused image does not depend on the
        // file, which serves a later pass.
        if (!written)
            std::fprintf(stderr, "after alignment for Fusion - dumping %d source photos to disk failed\n", count);
        stage_ended(job, "fuse");
    }

    // plan_full_res_pass reads the sizes, the samples and the original bits from here next time,
    // together with the photo count set after loading, to tell whether the HDR image or the
    // temporary file still fits.
    doc.setZQImageInfosFrom({{kWidthFullRes, shape.width},
                             {kHeightFullRes, shape.height},
                             {kSamplesPerPixel, shape.samples},
                             {kBitsPerSampleOrig, shape.bits},
                             {kBitsPerSampleFinal, 16},
                             {kRowFullRes, int64_t(shape.width) * shape.samples}});
    doc.setFinalImageFullRes(final);
    if (!final) {
        std::fprintf(stderr, "*** processAtFullRes - no final image for method %d (code %d)\n", job.method,
                     engineCode);
        // Tone mapping or fusion that ran out of memory says so.
        return engineCode == -4 ? kFullResNoMemory : kFullResNoFinalImage;
    }
    return kFullResDone;
}

} // namespace

// Returns one bit for each pixel, marking what the ghost detection found, or nothing when memory
// runs out or the detection fails. The photos must be aligned 8-bit images laid end to end, all of
// the given shape.
Bytes ghost_mask_for_photos(const uint8_t* photos, int32_t count, const ImageShape& shape,
                            const std::vector<ExifRecord>& records, bool exifFound, const UserDefaults& defaults)
{
    std::vector<float> exposures;
    if (records.size() == size_t(count) && count > 0)
        exposures = MetaData().getEV(records.data(), records.size());
    // The detection reads one exposure for each photo, so zeros fill in when the records are
    // missing or do not match the count.
    if (exposures.size() != size_t(count))
        exposures.assign(size_t(count), 0.0f);
    Bytes mask;
    try {
        // The extra byte covers pixel counts that 8 does not divide; 6000 x 4000 pixels take
        // 3000001 bytes.
        mask.assign(size_t(shape.width) * size_t(shape.height) / 8 + 1, 0);
    } catch (const std::bad_alloc&) {
        return {};
    }
    const int32_t strength = getDeghostingStrength(defaults);
    // A strength of 0 or less counts as not set and gives 70.
    const float params[1] = {strength > 0 ? float(strength) : 70.0f};
    if (ghost_mask_auto(params, count, shape.width, shape.height, shape.samples, 8, exifFound ? -1.0f : 2.0f, 0,
                        exposures.data(), photos, mask.data()) < 0)
        return {};
    return mask;
}

// Names up to 21 characters stay whole. DSC_0001_panorama_left.jpg has 26 and becomes
// DSC_000...a_left.jpg, which keeps the start, the end and the extension.
std::string full_res_short_name(const std::string& fileName) { return shorten(fileName, 21, 7, 10); }

std::string preview_short_name(const std::string& fileName) { return shorten(fileName, 14, 4, 7); }

// Lists all photos of the set, selected or not, with the size at which each is expected to decode.
// load_photos drops the ones not selected and compares the sizes of the rest.
std::vector<FullResPhoto> full_res_photo_list(const ZQHdrImageDocument& doc)
{
    std::vector<FullResPhoto> out;
    for (const SourcePhoto& p : doc.photos) {
        FullResPhoto f;
        f.path = p.path;
        f.description = p.description;
        f.file = p.file;
        f.orientation = p.orientation;
        f.selected = p.selected;
        if (p.description.format == PhotoFormat::Raw) {
            // A RAW set's full size follows what its decoding gave.
            f.expected = doc.description.size;
        } else {
            // Photos of other formats bring their own size, taken with their orientation, so that
            // one which disagrees with the set is found before anything is decoded.
            const PhotoSize s = photo_shown_size(p.description, p.orientation);
            f.expected = {s.width, s.height, doc.description.size.samples, 8};
        }
        f.expected.bits = 8;
        out.push_back(std::move(f));
    }
    return out;
}

// Copies the six settings the pass reads, so that a change made while the job runs can't alter it
// halfway. Entries that are absent stay absent and are read as unset later. A setting newly read
// from job.settings must be added to this table, or the job won't see it.
MemoryUserDefaults merge_settings_snapshot(const UserDefaults& defaults)
{
    MemoryUserDefaults out;
    const std::pair<const char*, const char*> entries[] = {
        {kAlignmentSettingsV3, kNeedAlignment},         {kAlignmentSettingsV3, kCrop},
        {kGhostRemovalSettings, kNeedGhostRemoval},     {kGhostRemovalSettings, kDeghostingStrength},
        {kNoiseReductionSettingsV3, kNeedNoiseReduction}, {kNoiseReductionSettingsV3, kNoiseReductionWhere}};
    for (const auto& [dictionary, entry] : entries)
        if (const auto v = integerInDictionary(defaults, dictionary, entry))
            out.setInteger(dictionary_entry_key(dictionary, entry), *v);
    return out;
}

// ask is not carried over: when a plan asks about noise reduction, the answer must be in
// plan.noiseReduction before this is called.
WorkerArguments worker_arguments_for(const FullResPlan& plan)
{
    WorkerArguments a;
    a.needLoadAndAlignAtFullRes = plan.reload;
    a.needNR = plan.noiseReduction;
    a.mergedHdrData = plan.hdr;
    a.selectedSourceOrig = plan.photos;
    return a;
}

// Fills the job with its own copy of the sizes, settings and exposure data. It reads the set's
// document directly, so it belongs on the thread that owns that document.
void begin_full_res_job(FullResJob& job, const ZQHdrImageDocument& doc, const UserDefaults& defaults,
                        const FullResPlan& plan)
{
    job.arguments = worker_arguments_for(plan);
    job.settings = merge_settings_snapshot(defaults);
    job.needDeghost = need_deghosting(defaults);
    job.doc.description = doc.description;
    job.doc.exifFound = doc.exifFound;
    job.doc.thumbnail = doc.thumbnail;
    // An earlier pass may have cropped the photos, and pixels reused from it have the recorded
    // size. Without such a record the document's working size stands.
    job.doc.working = plan.fullSize ? *plan.fullSize : doc.working;
    job.doc.setZQImageInfosFrom(doc.getZQImageInfosDico());
    job.selectedMetadata.clear();
    for (const SourcePhoto& p : doc.photos)
        if (p.selected)
            job.selectedMetadata.push_back(p.description.exif);
    // Holds a reference, not a copy: the set's document must outlive the job. load_photos calls
    // this through runOnMain, which must be set before a pass that reloads.
    job.photoList = [&doc] { return full_res_photo_list(doc); };
}

// Runs the pass and stores its code in the job as well as returning it. No exception gets out:
// lack of memory has its own code, and anything else thrown counts as no final image.
int32_t processAtFullRes(FullResJob& job)
{
    SenderScope scope(&job);
    try {
        job.code = run_pass(job);
    } catch (const std::bad_alloc&) {
        job.code = kFullResNoMemory;
    } catch (...) {
        job.code = kFullResNoFinalImage;
    }
    return job.code;
}

// Moves the results of a job into the set's document. The pixel buffers are shared, not copied.
// The temporary file changes owner, so that one document at a time is responsible for removing it.
void adopt_full_res_results(FullResJob& job, ZQHdrImageDocument& doc)
{
    ZQHdrImageDocument& from = job.doc;
    doc.working = from.working;
    doc.bpsOut = from.bpsOut;
    doc.exifFound = from.exifFound;
    doc.indexBasePhoto = from.indexBasePhoto;
    doc.setZQImageInfosFrom(from.getZQImageInfosDico());
    // A merge made in this pass comes first, then the HDR image the pass was given. With neither,
    // as after a fusion, the document keeps the one it had.
    if (from.getMergedHdrFullRes())
        doc.setMergedHdrFullRes(from.getMergedHdrFullRes());
    else if (job.arguments.mergedHdrData)
        doc.setMergedHdrFullRes(job.arguments.mergedHdrData);
    doc.setFinalImageFullRes(from.getFinalImageFullRes());
    const std::string dump = from.getSourcePhotosDumpPath();
    if (!dump.empty()) {
        const std::string older = doc.getSourcePhotosDumpPath();
        // The older file is removed unless the path is the same; removing it then would delete the
        // file being taken over.
        if (!older.empty() && older != dump)
            ZQHdrImageDocument::removeTemporaryFile(older);
        doc.setSourcePhotosDumpPath(dump);
        from.setSourcePhotosDumpPath({}); // the set's document owns the file now
    }
}

// Drops what the adjustment step held and puts the document back to the thumbnail's size at 8
// bits.
void cancel_adjustment_state(ZQHdrImageDocument& doc)
{
    doc.release();
    doc.working = doc.thumbnail;
    doc.working.bits = 8;
    doc.bpsOut = 8;
}

// Looks for the cheapest start. A tone mapping method uses the merged HDR image if it is still
// held; otherwise the aligned photos are read back from the temporary file; failing both, the
// photos are decoded again. What is reused must fit the sizes recorded by the last pass, and a
// missing or non-positive entry rules out any reuse.
FullResPlan plan_full_res_pass(const ZQHdrImageDocument& doc, int32_t method, std::optional<int> needNoiseReduction)
{
    FullResPlan plan;
    const ImageInfoDico info = doc.getZQImageInfosDico();
    auto get = [&](const char* key) -> std::optional<int64_t> {
        const auto it = info.find(key);
        return it == info.end() ? std::nullopt : std::optional<int64_t>(it->second);
    };
    const auto w = get(kWidthFullRes), h = get(kHeightFullRes), s = get(kSamplesPerPixel),
               n = get(kCountSourcePhotos), b = get(kBitsPerSampleOrig);
    bool reusableHdr = false;
    if (w && h && s && n && b && *w > 0 && *h > 0 && *s > 0 && *n > 0 && *b > 0) {
        plan.fullSize = ImageShape{int32_t(*w), int32_t(*h), int32_t(*s), int32_t(*b)};
        // Bytes of one photo: 6000 x 4000 with 3 samples of 8 bits gives 72000000.
        const int64_t photoSize = *w * *h * *s * *b / 8;
        // The fusion methods start from the photos and have no use for a merged image, so for them
        // reusableHdr stays false.
        if (method < kMethodFusionNatural) {
            const SharedBytes& hdr = doc.getMergedHdrFullRes();
            reusableHdr = hdr && int64_t(hdr->size()) >= *w * *h * 4;
            if (reusableHdr)
                plan.hdr = hdr;
        }
        const std::string& dump = doc.getSourcePhotosDumpPath();
        if (!dump.empty() && (!reusableHdr || method >= kMethodFusionNatural)) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(dump, ec);
            // A file too short for all the photos is passed over. An error in asking for its size
            // has the same effect, so a file that has gone missing leads to a reload and not to a
            // failure.
            if (!ec && int64_t(size) >= *n * photoSize) {
                std::ifstream in(dump, std::ios::binary);
                std::vector<SharedBytes> photos;
                for (int64_t i = 0; in && i < *n; ++i) {
                    Bytes p(static_cast<size_t>(photoSize));
                    if (!in.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size())))
                        break;
                    photos.push_back(std::make_shared<const Bytes>(std::move(p)));
                }
                // A read that broke off leaves fewer photos, and the partial set is dropped in
                // favour of the choices below.
                if (int64_t(photos.size()) == *n) {
                    plan.photos = std::move(photos);
                    plan.hdr = nullptr; // the photos are merged afresh
                    plan.reload = false;
                    plan.noiseReduction = true;
                    return plan;
                }
            }
        }
    }
    if (reusableHdr) {
        plan.reload = false;
        plan.noiseReduction = true;
        return plan;
    }
    plan.hdr = nullptr;
    plan.reload = true;
    if (method >= kMethodFusionNatural) {
        plan.noiseReduction = true;
    } else if (needNoiseReduction && *needNoiseReduction != 2) {
        // 1 switches noise reduction off and other values switch it on, except 2, which like a
        // missing setting leaves the question to the user.
        plan.noiseReduction = *needNoiseReduction != 1;
    } else {
        plan.ask = true;
    }
    return plan;
}

// Builds the alert text from the code and, when given, the photo at which the pass stopped. Lack
// of memory has a text of its own, which returns before the photo is looked at.
std::string full_res_failure_message(int32_t code, const PhotoFailure* photo)
{
    if (code == kFullResNoMemory)
        return localized_string("Could not process image at full resolution: there is not enough memory. Close other "
                                "applications or select fewer photos, then try again.");
    std::string message = localized_string("Could not process image at full resolution - return code is: %d");
    // The number is put in by hand, so a translation without the placeholder is shown as it is,
    // without the code.
    if (const size_t at = message.find("%d"); at != std::string::npos)
        message.replace(at, 2, std::to_string(code));
    // What failed, and what the user can do: the code alone says neither.
    const char* why = nullptr;
    switch (code) {
    case kFullResInconsistentSize:
        why = "A photo did not load at the size of the others, or at the size it had when it was added: the file "
              "may have changed. Reset the list and add the photos again.";
        break;
    case kFullResMergeFailed:
        why = "The photos could not be merged into an HDR image at full size. Close other applications to free "
              "memory, or select fewer photos, then press Next and Process again.";
        break;
    case kFullResNoFinalImage:
        why = "The chosen method gave no image. Close other applications to free memory, or choose another method, "
              "then press Next and Process again.";
        break;
    // Codes not listed, a failed decode among them, add no reason of their own; without a photo
    // the message then ends with the number.
    default: break;
    }
    // The photo the pass stopped at, when it is known, says both: which file,
    // and what is wrong with it and what to do, in the words Next uses.
    if (photo)
        message += "\r\n\r\n" + photo_failure_alert(*photo).message;
    else if (why)
        message += "\r\n\r\n" + localized_string(why);
    return message;
}

} // namespace tv
