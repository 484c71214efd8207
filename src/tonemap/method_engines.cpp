#include "tonemap/method_engines.h"

namespace tv {

const MethodEngines& default_method_engines()
{
    static const MethodEngines engines = [] {
        MethodEngines e;
        e.detailsEnhancer = &details_enhancer;
        e.toneCompressor = &tone_compressor;
        e.contrastOptimizer = &contrast_optimizer;
        e.toneZuzuzeve = &tone_zuzuzeve;
        e.fusion.exposureFusion = &exposure_fusion;
        // "Fusion/Interior": exposure_fusion with word 9 = 1 renders its
        // first stage and finishes it with the colour stage of code 15. The
        // one place to switch when the second stage lands as an entry of
        // its own.
        e.fusion.interiorFusion = &exposure_fusion;
        e.fusion.combiIntensive = &zq_combi_intensive;
        e.fusion.meanPhotosWithAlpha = &mean_photos_with_alpha;
        e.fusion.fuseTwoPhotos = &fuse_two_photos;
        e.fusion.averagePhotos = &average_photos;
        return e;
    }();
    return engines;
}

} // namespace tv
