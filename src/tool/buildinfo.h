#ifndef KIVOLICENSETOOL_BUILDINFO_H_
#define KIVOLICENSETOOL_BUILDINFO_H_

namespace KivoLicenseTool {

// 40 hexadecimal digits; all zeros when the source was not a git checkout.
extern const char kBuildRevision[];
// YYYY-MM-DD; SOURCE_DATE_EPOCH fixes it for reproducible builds.
extern const char kBuildDate[];

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_BUILDINFO_H_
