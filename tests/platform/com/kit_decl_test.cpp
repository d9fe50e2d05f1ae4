// The interface declarations of the COM kit: every operation sits in its documented slot of the
// interface table, and every interface identifier equals its published text.
//
// The slot test calls each operation, through the declaration, on a recording object whose
// interface table is a row of thunks that note their own index: the index noted is the slot the
// declaration put the operation in.
#include <gtest/gtest.h>

#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/qkwin.h"

namespace {

// ---- the recording object ---------------------------------------------------------------------------
constexpr size_t kMaxSlots = 40;

// Stands in for a COM object in memory: an interface pointer leads to an object whose first word
// is the address of its function table. vptr must therefore stay the first member, and the struct
// must have no virtual functions of its own, or the compiler would place its own table pointer
// there.
struct Recorder {
  // Holds the address of slot 0, which lies two words inside the array that Table builds, not the
  // start of that array.
  const void* const* vptr;
  // Starts at -1, which no thunk can write, so a result of 0 really means that slot 0 was called.
  int called;
};

// Every slot's function takes the object first and ignores the rest of the arguments (on x86-64
// they arrive in registers or on the caller's stack, which the caller cleans).
template <size_t K>
uintptr_t Thunk(Recorder* self) {
  // K is fixed when the template is instantiated, so each table entry is a separate function that
  // knows its own index. The write goes through self, which is the object pointer the virtual call
  // passes as its hidden first argument.
  self->called = int(K);
  // The zero lands in the return register, where the caller reads it as whatever type the
  // declaration gives, such as S_OK for an HRESULT. SlotOf discards it.
  return 0;
}

// Builds one table for each interface type. The pack K... expands in order, so with 40 slots the
// array has 42 words and the thunk for slot K sits at index K + 2. The array is static because the
// recorder keeps a pointer to it after this function has returned.
template <class I, size_t... K>
const void* const* Table(std::index_sequence<K...>) {
  // The two words before the slots: offset to the top of the object and the type of the object,
  // as the sanitizer's checks of member calls read them.
  static const void* const table[] = {nullptr, &typeid(I), reinterpret_cast<const void*>(&Thunk<K>)...};
  // In the Itanium C++ ABI an object's table pointer points at the first function, with the type
  // information one word before it and the offset two words before it. Without the + 2, a call of
  // slot 2 would run the thunk for slot 0, and calls of slots 0 and 1 would jump to a null pointer
  // and to a type_info object.
  return table + 2;
}

// A zero, null or empty record of an argument's type (one per type, shared by every call).
template <class A>
std::remove_cvref_t<A>& Zero() {
  // The type is stripped of const and reference so that a parameter such as const GUID& gets a
  // real, value-initialised GUID to bind to. It must be an lvalue that outlives the call, because
  // a parameter may be a non-const reference. The thunks never write to their arguments, so the
  // value stays zero from one call to the next.
  static std::remove_cvref_t<A> value{};
  return value;
}

// The slot that a call of `method` through the declaration of I reaches.
template <class I, class C, class R, class... A>
int SlotOf(R (C::*method)(A...)) {
  static_assert(std::is_base_of_v<C, I>);
  // A call of slot 40 or above would read past the table, so kMaxSlots must exceed the highest
  // slot tested. The longest list here, that of IWICImagingFactory, has 25 operations from slot 3
  // and so ends at slot 27.
  Recorder rec{Table<I>(std::make_index_sequence<kMaxSlots>()), -1};
  I* object = reinterpret_cast<I*>(&rec);
  (object->*method)(Zero<A>()...);
  // For &IStream::Seek, the third operation in a list that starts at slot 3, the call runs
  // Thunk<5> and 5 is returned.
  return rec.called;
}

// The operations of I (its own, after its bases') take the slots from `first` on, in this order:
// the slots reached, compared as one list per interface.
template <class I, class... M>
void ExpectSlots(const char* name, int first, M... methods) {
  // Each method has its own signature, so M is a pack of different types and SlotOf is
  // instantiated for each one. A braced initialiser list is evaluated from left to right, so the
  // results stand in the order in which the methods were passed.
  const std::vector<int> reached{SlotOf<I>(methods)...};
  std::vector<int> expected(reached.size());
  // The expected slots are consecutive. With first = 3 and two methods they are {3, 4}; if the
  // declaration had the two operations swapped, the slots reached would be {4, 3}. A list may end
  // before the interface does, but it must not leave out an operation in the middle, since every
  // later entry would then be compared with a number one too low.
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = first + int(k);
  // A mismatch does not end the test, so one run reports every interface of the group that is out
  // of order. The name tells which one, as the vectors hold bare numbers.
  EXPECT_EQ(reached, expected) << name;
}

#define SLOTS(I, first, ...) ExpectSlots<I>(#I, first, __VA_ARGS__)

// Every COM interface begins with the three operations of IUnknown, so an interface derived
// directly from it has its first own operation in slot 3. Deeper interfaces either start after
// their bases' operations or name the inherited ones as well.
TEST(ComKitDeclarations, BaseAndStreamInterfaces) {
  // Calling AddRef and Release here counts and frees nothing: the recorder lives on SlotOf's stack
  // and the thunks merely note their index.
  SLOTS(IUnknown, 0, &IUnknown::QueryInterface, &IUnknown::AddRef, &IUnknown::Release);
  SLOTS(IClassFactory, 3, &IClassFactory::CreateInstance, &IClassFactory::LockServer);
  // Read and Write are the operations of ISequentialStream in COM, so the list starts with them at
  // 3 and 4. Seek follows at 5 and Clone ends the list at 13.
  SLOTS(IStream, 3, &IStream::Read, &IStream::Write, &IStream::Seek, &IStream::SetSize, &IStream::CopyTo,
        &IStream::Commit, &IStream::Revert, &IStream::LockRegion, &IStream::UnlockRegion, &IStream::Stat,
        &IStream::Clone);
  SLOTS(IPersist, 3, &IPersist::GetClassID);
  // The inherited GetClassID is named too, so this one list covers both the base's slot 3 and the
  // operations at 4 to 7.
  SLOTS(IPersistStream, 3, &IPersistStream::GetClassID, &IPersistStream::IsDirty, &IPersistStream::Load,
        &IPersistStream::Save, &IPersistStream::GetSizeMax);
  // Starts at 4 because GetClassID of IPersist occupies slot 3. IsDirty, Load, Save and GetSizeMax
  // thus share their slots with IPersistStream, and InitNew comes after them at 8.
  SLOTS(IPersistStreamInit, 4, &IPersistStreamInit::IsDirty, &IPersistStreamInit::Load, &IPersistStreamInit::Save,
        &IPersistStreamInit::GetSizeMax, &IPersistStreamInit::InitNew);
  SLOTS(IDispatch, 3, &IDispatch::GetTypeInfoCount, &IDispatch::GetTypeInfo, &IDispatch::GetIDsOfNames,
        &IDispatch::Invoke);
}

// The enumerators in this group repeat the same four operations, Next, Skip, Reset and Clone, at
// slots 3 to 6. Each is still listed by itself, because each is a declaration of its own that
// could have a different order.
TEST(ComKitDeclarations, MonikersBagsPagesConnectionsSitesCategories) {
  SLOTS(IEnumUnknown, 3, &IEnumUnknown::Next, &IEnumUnknown::Skip, &IEnumUnknown::Reset, &IEnumUnknown::Clone);
  SLOTS(IEnumGUID, 3, &IEnumGUID::Next, &IEnumGUID::Skip, &IEnumGUID::Reset, &IEnumGUID::Clone);
  SLOTS(IEnumMoniker, 3, &IEnumMoniker::Next, &IEnumMoniker::Skip, &IEnumMoniker::Reset, &IEnumMoniker::Clone);
  // The first slot is 8 because IMoniker extends IPersistStream, whose five operations fill 3 to
  // 7. The fifteen operations here run up to 22, so an extra or missing operation in the base
  // would shift all of them.
  SLOTS(IMoniker, 8, &IMoniker::BindToObject, &IMoniker::BindToStorage, &IMoniker::Reduce, &IMoniker::ComposeWith,
        &IMoniker::Enum, &IMoniker::IsEqual, &IMoniker::Hash, &IMoniker::IsRunning, &IMoniker::GetTimeOfLastChange,
        &IMoniker::Inverse, &IMoniker::CommonPrefixWith, &IMoniker::RelativePathTo, &IMoniker::GetDisplayName,
        &IMoniker::ParseDisplayName, &IMoniker::IsSystemMoniker);
  SLOTS(IErrorLog, 3, &IErrorLog::AddError);
  SLOTS(IPropertyBag, 3, &IPropertyBag::Read, &IPropertyBag::Write);
  SLOTS(IPropertyBag2, 3, &IPropertyBag2::Read, &IPropertyBag2::Write, &IPropertyBag2::CountProperties,
        &IPropertyBag2::GetPropertyInfo, &IPropertyBag2::LoadObject);
  SLOTS(IPropertyPageSite, 3, &IPropertyPageSite::OnStatusChange, &IPropertyPageSite::GetLocaleID,
        &IPropertyPageSite::GetPageContainer, &IPropertyPageSite::TranslateAccelerator);
  SLOTS(IPropertyPage, 3, &IPropertyPage::SetPageSite, &IPropertyPage::Activate, &IPropertyPage::Deactivate,
        &IPropertyPage::GetPageInfo, &IPropertyPage::SetObjects, &IPropertyPage::Show, &IPropertyPage::Move,
        &IPropertyPage::IsPageDirty, &IPropertyPage::Apply, &IPropertyPage::Help,
        &IPropertyPage::TranslateAccelerator);
  SLOTS(ISpecifyPropertyPages, 3, &ISpecifyPropertyPages::GetPages);
  SLOTS(IEnumConnections, 3, &IEnumConnections::Next, &IEnumConnections::Skip, &IEnumConnections::Reset,
        &IEnumConnections::Clone);
  SLOTS(IEnumConnectionPoints, 3, &IEnumConnectionPoints::Next, &IEnumConnectionPoints::Skip,
        &IEnumConnectionPoints::Reset, &IEnumConnectionPoints::Clone);
  // The two connection point interfaces are separate: this one is a single point with operations
  // at 3 to 7, while the container below has two operations at 3 and 4.
  SLOTS(IConnectionPoint, 3, &IConnectionPoint::GetConnectionInterface, &IConnectionPoint::GetConnectionPointContainer,
        &IConnectionPoint::Advise, &IConnectionPoint::Unadvise, &IConnectionPoint::EnumConnections);
  SLOTS(IConnectionPointContainer, 3, &IConnectionPointContainer::EnumConnectionPoints,
        &IConnectionPointContainer::FindConnectionPoint);
  SLOTS(IObjectWithSite, 3, &IObjectWithSite::SetSite, &IObjectWithSite::GetSite);
  SLOTS(IServiceProvider, 3, &IServiceProvider::QueryService);
  SLOTS(IEnumCATEGORYINFO, 3, &IEnumCATEGORYINFO::Next, &IEnumCATEGORYINFO::Skip, &IEnumCATEGORYINFO::Reset,
        &IEnumCATEGORYINFO::Clone);
  SLOTS(ICatInformation, 3, &ICatInformation::EnumCategories, &ICatInformation::GetCategoryDesc,
        &ICatInformation::EnumClassesOfCategories, &ICatInformation::IsClassOfCategories,
        &ICatInformation::EnumImplCategoriesOfClass, &ICatInformation::EnumReqCategoriesOfClass);
  SLOTS(ICatRegister, 3, &ICatRegister::RegisterCategories, &ICatRegister::UnRegisterCategories,
        &ICatRegister::RegisterClassImplCategories, &ICatRegister::UnRegisterClassImplCategories,
        &ICatRegister::RegisterClassReqCategories, &ICatRegister::UnRegisterClassReqCategories);
}

TEST(ComKitDeclarations, MusicBuffers) {
  SLOTS(IDirectMusic, 3, &IDirectMusic::EnumPort, &IDirectMusic::CreateMusicBuffer, &IDirectMusic::CreatePort,
        &IDirectMusic::EnumMasterClock, &IDirectMusic::GetMasterClock, &IDirectMusic::SetMasterClock,
        &IDirectMusic::Activate, &IDirectMusic::GetDefaultPort, &IDirectMusic::SetDirectSound);
  // The setters come after all the getters in this table instead of beside them: GetStartTime is
  // in slot 10 and SetStartTime in slot 14. Grouping them in pairs in the declaration would
  // compile and send callers to the wrong functions.
  SLOTS(IDirectMusicBuffer, 3, &IDirectMusicBuffer::Flush, &IDirectMusicBuffer::TotalTime,
        &IDirectMusicBuffer::PackStructured, &IDirectMusicBuffer::PackUnstructured, &IDirectMusicBuffer::ResetReadPtr,
        &IDirectMusicBuffer::GetNextEvent, &IDirectMusicBuffer::GetRawBufferPtr, &IDirectMusicBuffer::GetStartTime,
        &IDirectMusicBuffer::GetUsedBytes, &IDirectMusicBuffer::GetMaxBytes, &IDirectMusicBuffer::GetBufferFormat,
        &IDirectMusicBuffer::SetStartTime, &IDirectMusicBuffer::SetUsedBytes);
}

TEST(ComKitDeclarations, StreamingFilters) {
  SLOTS(IReferenceClock, 3, &IReferenceClock::GetTime, &IReferenceClock::AdviseTime, &IReferenceClock::AdvisePeriodic,
        &IReferenceClock::Unadvise);
  // Starts at 4, after GetClassID of IPersist in slot 3, and ends with GetSyncSource at 9.
  SLOTS(IMediaFilter, 4, &IMediaFilter::Stop, &IMediaFilter::Pause, &IMediaFilter::Run, &IMediaFilter::GetState,
        &IMediaFilter::SetSyncSource, &IMediaFilter::GetSyncSource);
  // Two inherited operations checked through IBaseFilter itself: GetClassID at 3 and Stop at 4
  // show that its bases come first and in the right order. The remaining inherited slots, 5 to 9,
  // are covered by the IMediaFilter list.
  SLOTS(IBaseFilter, 3, &IBaseFilter::GetClassID, &IBaseFilter::Stop);
  // The filter's own operations begin at 10, which is three for IUnknown, one for IPersist and six
  // for IMediaFilter.
  SLOTS(IBaseFilter, 10, &IBaseFilter::EnumPins, &IBaseFilter::FindPin, &IBaseFilter::QueryFilterInfo,
        &IBaseFilter::JoinFilterGraph, &IBaseFilter::QueryVendorInfo);
  // Fifteen operations from Connect at 3 to NewSegment at 17. The thunks can serve all these
  // signatures since they read nothing but the object pointer.
  SLOTS(IPin, 3, &IPin::Connect, &IPin::ReceiveConnection, &IPin::Disconnect, &IPin::ConnectedTo,
        &IPin::ConnectionMediaType, &IPin::QueryPinInfo, &IPin::QueryDirection, &IPin::QueryId, &IPin::QueryAccept,
        &IPin::EnumMediaTypes, &IPin::QueryInternalConnections, &IPin::EndOfStream, &IPin::BeginFlush,
        &IPin::EndFlush, &IPin::NewSegment);
  SLOTS(IEnumPins, 3, &IEnumPins::Next, &IEnumPins::Skip, &IEnumPins::Reset, &IEnumPins::Clone);
  SLOTS(IEnumMediaTypes, 3, &IEnumMediaTypes::Next, &IEnumMediaTypes::Skip, &IEnumMediaTypes::Reset,
        &IEnumMediaTypes::Clone);
  // Getters and setters alternate here, unlike in the music buffer: GetTime is 5 and SetTime is 6,
  // and so on up to SetMediaTime at 18. Swapping two neighbours with the same signature would give
  // no compile error, so the slot numbers are what reveals it.
  SLOTS(IMediaSample, 3, &IMediaSample::GetPointer, &IMediaSample::GetSize, &IMediaSample::GetTime,
        &IMediaSample::SetTime, &IMediaSample::IsSyncPoint, &IMediaSample::SetSyncPoint, &IMediaSample::IsPreroll,
        &IMediaSample::SetPreroll, &IMediaSample::GetActualDataLength, &IMediaSample::SetActualDataLength,
        &IMediaSample::GetMediaType, &IMediaSample::SetMediaType, &IMediaSample::IsDiscontinuity,
        &IMediaSample::SetDiscontinuity, &IMediaSample::GetMediaTime, &IMediaSample::SetMediaTime);
  SLOTS(IMemAllocator, 3, &IMemAllocator::SetProperties, &IMemAllocator::GetProperties, &IMemAllocator::Commit,
        &IMemAllocator::Decommit, &IMemAllocator::GetBuffer, &IMemAllocator::ReleaseBuffer);
  SLOTS(IMemInputPin, 3, &IMemInputPin::GetAllocator, &IMemInputPin::NotifyAllocator,
        &IMemInputPin::GetAllocatorRequirements, &IMemInputPin::Receive, &IMemInputPin::ReceiveMultiple,
        &IMemInputPin::ReceiveCanBlock);
  SLOTS(IFilterGraph, 3, &IFilterGraph::AddFilter, &IFilterGraph::RemoveFilter, &IFilterGraph::EnumFilters,
        &IFilterGraph::FindFilterByName, &IFilterGraph::ConnectDirect, &IFilterGraph::Reconnect,
        &IFilterGraph::Disconnect, &IFilterGraph::SetDefaultSyncSource);
  SLOTS(IEnumFilters, 3, &IEnumFilters::Next, &IEnumFilters::Skip, &IEnumFilters::Reset, &IEnumFilters::Clone);
  SLOTS(IFilterMapper, 3, &IFilterMapper::RegisterFilter, &IFilterMapper::RegisterFilterInstance,
        &IFilterMapper::RegisterPin, &IFilterMapper::RegisterPinType, &IFilterMapper::UnregisterFilter,
        &IFilterMapper::UnregisterFilterInstance, &IFilterMapper::UnregisterPin, &IFilterMapper::EnumMatchingFilters);
  SLOTS(IEnumRegFilters, 3, &IEnumRegFilters::Next, &IEnumRegFilters::Skip, &IEnumRegFilters::Reset,
        &IEnumRegFilters::Clone);
  SLOTS(ICreateDevEnum, 3, &ICreateDevEnum::CreateClassEnumerator);
}

// The bases differ within this group, and so do the starting slots: IDXBaseObject adds three
// operations to IUnknown, IDispatch adds four and IDXARGBReadPtr adds nine.
TEST(ComKitDeclarations, ImageTransforms) {
  SLOTS(IDXBaseObject, 3, &IDXBaseObject::GetGenerationId, &IDXBaseObject::IncrementGenerationId,
        &IDXBaseObject::GetObjectSize);
  // Starts at 6, because the three operations of IDXBaseObject take 3 to 5.
  SLOTS(IDXTransform, 6, &IDXTransform::Setup, &IDXTransform::Execute, &IDXTransform::MapBoundsIn2Out,
        &IDXTransform::MapBoundsOut2In, &IDXTransform::SetMiscFlags, &IDXTransform::GetMiscFlags,
        &IDXTransform::GetInOutInfo, &IDXTransform::SetQuality, &IDXTransform::GetQuality);
  // Starts at 7, because the four operations of IDispatch take 3 to 6. The progress and duration
  // properties are accessor functions, each get_ before its put_.
  SLOTS(IDXEffect, 7, &IDXEffect::get_Capabilities, &IDXEffect::get_Progress, &IDXEffect::put_Progress,
        &IDXEffect::get_StepResolution, &IDXEffect::get_Duration, &IDXEffect::put_Duration);
  SLOTS(IDXTransformFactory, 3, &IDXTransformFactory::QueryService, &IDXTransformFactory::SetService,
        &IDXTransformFactory::CreateTransform, &IDXTransformFactory::InitializeTransform);
  // The first three operations are those of IDXBaseObject, named again through IDXSurface, so the
  // list starts at 3 although the surface's own operations start at 6. Note that SetAppData, at
  // 15, comes before GetAppData, at 16.
  SLOTS(IDXSurface, 3, &IDXSurface::GetGenerationId, &IDXSurface::IncrementGenerationId, &IDXSurface::GetObjectSize,
        &IDXSurface::GetPixelFormat, &IDXSurface::GetBounds, &IDXSurface::GetStatusFlags, &IDXSurface::SetStatusFlags,
        &IDXSurface::LockSurface, &IDXSurface::GetDirectDrawSurface, &IDXSurface::GetColorKey,
        &IDXSurface::SetColorKey, &IDXSurface::LockSurfaceDC, &IDXSurface::SetAppData, &IDXSurface::GetAppData);
  SLOTS(IDXSurfaceFactory, 3, &IDXSurfaceFactory::CreateSurface, &IDXSurfaceFactory::CreateFromDDSurface,
        &IDXSurfaceFactory::LoadImage, &IDXSurfaceFactory::LoadImageFromStream,
        &IDXSurfaceFactory::CopySurfaceToNewFormat, &IDXSurfaceFactory::CreateD3DRMTexture,
        &IDXSurfaceFactory::BitBlt);
  SLOTS(IDXARGBReadPtr, 3, &IDXARGBReadPtr::GetSurface, &IDXARGBReadPtr::GetNativeType, &IDXARGBReadPtr::Move,
        &IDXARGBReadPtr::MoveToRow, &IDXARGBReadPtr::MoveToXY, &IDXARGBReadPtr::MoveAndGetRunInfo,
        &IDXARGBReadPtr::Unpack, &IDXARGBReadPtr::UnpackPremult, &IDXARGBReadPtr::UnpackRect);
  // The nine read operations above fill 3 to 11, so writing starts at 12 and ends with
  // OverArrayAndMove at 20. Code that holds a read-write pointer can thus use it as a read pointer
  // through the same table.
  SLOTS(IDXARGBReadWritePtr, 12, &IDXARGBReadWritePtr::PackAndMove, &IDXARGBReadWritePtr::PackPremultAndMove,
        &IDXARGBReadWritePtr::PackRect, &IDXARGBReadWritePtr::CopyAndMoveBoth, &IDXARGBReadWritePtr::CopyRect,
        &IDXARGBReadWritePtr::FillAndMove, &IDXARGBReadWritePtr::FillRect, &IDXARGBReadWritePtr::OverSample,
        &IDXARGBReadWritePtr::OverArrayAndMove);
  SLOTS(IDXTaskManager, 3, &IDXTaskManager::QueryNumProcessors, &IDXTaskManager::SetThreadPoolSize,
        &IDXTaskManager::GetThreadPoolSize, &IDXTaskManager::SetConcurrencyLimit,
        &IDXTaskManager::GetConcurrencyLimit, &IDXTaskManager::ScheduleTasks, &IDXTaskManager::TerminateTasks,
        &IDXTaskManager::TerminateRequest);
}

// The codec description interfaces form a chain, and each first slot below is the base's first
// slot plus the number of the base's operations: 3 + 8 = 11 for IWICBitmapCodecInfo, then 11 + 12
// = 23 for the decoder and encoder descriptions.
TEST(ComKitDeclarations, Imaging) {
  SLOTS(IWICPalette, 3, &IWICPalette::InitializePredefined, &IWICPalette::InitializeCustom,
        &IWICPalette::InitializeFromBitmap, &IWICPalette::InitializeFromPalette, &IWICPalette::GetType,
        &IWICPalette::GetColorCount, &IWICPalette::GetColors, &IWICPalette::IsBlackWhite, &IWICPalette::IsGrayscale,
        &IWICPalette::HasAlpha);
  SLOTS(IWICColorContext, 3, &IWICColorContext::InitializeFromFilename, &IWICColorContext::InitializeFromMemory,
        &IWICColorContext::InitializeFromExifColorSpace, &IWICColorContext::GetType,
        &IWICColorContext::GetProfileBytes, &IWICColorContext::GetExifColorSpace);
  SLOTS(IWICBitmapSource, 3, &IWICBitmapSource::GetSize, &IWICBitmapSource::GetPixelFormat,
        &IWICBitmapSource::GetResolution, &IWICBitmapSource::CopyPalette, &IWICBitmapSource::CopyPixels);
  // This interface is not derived from IWICBitmapSource, so its CopyPixels is in slot 3, whereas
  // that of a bitmap source is in slot 7. The two must not be called through each other's pointer.
  SLOTS(IWICBitmapSourceTransform, 3, &IWICBitmapSourceTransform::CopyPixels,
        &IWICBitmapSourceTransform::GetClosestSize, &IWICBitmapSourceTransform::GetClosestPixelFormat,
        &IWICBitmapSourceTransform::DoesSupportTransform);
  // The five operations of IWICBitmapSource take 3 to 7, so a frame's own operations start at 8.
  SLOTS(IWICBitmapFrameDecode, 8, &IWICBitmapFrameDecode::GetMetadataQueryReader,
        &IWICBitmapFrameDecode::GetColorContexts, &IWICBitmapFrameDecode::GetThumbnail);
  SLOTS(IWICComponentInfo, 3, &IWICComponentInfo::GetComponentType, &IWICComponentInfo::GetCLSID,
        &IWICComponentInfo::GetSigningStatus, &IWICComponentInfo::GetAuthor, &IWICComponentInfo::GetVendorGUID,
        &IWICComponentInfo::GetVersion, &IWICComponentInfo::GetSpecVersion, &IWICComponentInfo::GetFriendlyName);
  SLOTS(IWICBitmapCodecInfo, 11, &IWICBitmapCodecInfo::GetContainerFormat, &IWICBitmapCodecInfo::GetPixelFormats,
        &IWICBitmapCodecInfo::GetColorManagementVersion, &IWICBitmapCodecInfo::GetDeviceManufacturer,
        &IWICBitmapCodecInfo::GetDeviceModels, &IWICBitmapCodecInfo::GetMimeTypes,
        &IWICBitmapCodecInfo::GetFileExtensions, &IWICBitmapCodecInfo::DoesSupportAnimation,
        &IWICBitmapCodecInfo::DoesSupportChromakey, &IWICBitmapCodecInfo::DoesSupportLossless,
        &IWICBitmapCodecInfo::DoesSupportMultiframe, &IWICBitmapCodecInfo::MatchesMimeType);
  // The decoder and encoder descriptions are siblings that both continue IWICBitmapCodecInfo at
  // 23. Their CreateInstance operations differ in slot: 25 here, after the two pattern operations,
  // and 23 for the encoder.
  SLOTS(IWICBitmapDecoderInfo, 23, &IWICBitmapDecoderInfo::GetPatterns, &IWICBitmapDecoderInfo::MatchesPattern,
        &IWICBitmapDecoderInfo::CreateInstance);
  SLOTS(IWICBitmapEncoderInfo, 23, &IWICBitmapEncoderInfo::CreateInstance);
  SLOTS(IWICBitmapDecoder, 3, &IWICBitmapDecoder::QueryCapability, &IWICBitmapDecoder::Initialize,
        &IWICBitmapDecoder::GetContainerFormat, &IWICBitmapDecoder::GetDecoderInfo, &IWICBitmapDecoder::CopyPalette,
        &IWICBitmapDecoder::GetMetadataQueryReader, &IWICBitmapDecoder::GetPreview,
        &IWICBitmapDecoder::GetColorContexts, &IWICBitmapDecoder::GetThumbnail, &IWICBitmapDecoder::GetFrameCount,
        &IWICBitmapDecoder::GetFrame);
  SLOTS(IWICBitmapFrameEncode, 3, &IWICBitmapFrameEncode::Initialize, &IWICBitmapFrameEncode::SetSize,
        &IWICBitmapFrameEncode::SetResolution, &IWICBitmapFrameEncode::SetPixelFormat,
        &IWICBitmapFrameEncode::SetColorContexts, &IWICBitmapFrameEncode::SetPalette,
        &IWICBitmapFrameEncode::SetThumbnail, &IWICBitmapFrameEncode::WritePixels,
        &IWICBitmapFrameEncode::WriteSource, &IWICBitmapFrameEncode::Commit,
        &IWICBitmapFrameEncode::GetMetadataQueryWriter);
  SLOTS(IWICBitmapEncoder, 3, &IWICBitmapEncoder::Initialize, &IWICBitmapEncoder::GetContainerFormat,
        &IWICBitmapEncoder::GetEncoderInfo, &IWICBitmapEncoder::SetColorContexts, &IWICBitmapEncoder::SetPalette,
        &IWICBitmapEncoder::SetThumbnail, &IWICBitmapEncoder::SetPreview, &IWICBitmapEncoder::CreateNewFrame,
        &IWICBitmapEncoder::Commit, &IWICBitmapEncoder::GetMetadataQueryWriter);
  // The operations that create from a file, a stream or a handle are separate slots, as are the
  // variants of CreateBitmap. An operation left out of the declaration would move every later one
  // down by one, up to the last at 27.
  SLOTS(IWICImagingFactory, 3, &IWICImagingFactory::CreateDecoderFromFilename,
        &IWICImagingFactory::CreateDecoderFromStream, &IWICImagingFactory::CreateDecoderFromFileHandle,
        &IWICImagingFactory::CreateComponentInfo, &IWICImagingFactory::CreateDecoder,
        &IWICImagingFactory::CreateEncoder, &IWICImagingFactory::CreatePalette,
        &IWICImagingFactory::CreateFormatConverter, &IWICImagingFactory::CreateBitmapScaler,
        &IWICImagingFactory::CreateBitmapClipper, &IWICImagingFactory::CreateBitmapFlipRotator,
        &IWICImagingFactory::CreateStream, &IWICImagingFactory::CreateColorContext,
        &IWICImagingFactory::CreateColorTransformer, &IWICImagingFactory::CreateBitmap,
        &IWICImagingFactory::CreateBitmapFromSource, &IWICImagingFactory::CreateBitmapFromSourceRect,
        &IWICImagingFactory::CreateBitmapFromMemory, &IWICImagingFactory::CreateBitmapFromHBITMAP,
        &IWICImagingFactory::CreateBitmapFromHICON, &IWICImagingFactory::CreateComponentEnumerator,
        &IWICImagingFactory::CreateFastMetadataEncoderFromDecoder,
        &IWICImagingFactory::CreateFastMetadataEncoderFromFrameDecode, &IWICImagingFactory::CreateQueryWriter,
        &IWICImagingFactory::CreateQueryWriterFromReader);
}

// ---- identifiers --------------------------------------------------------------------------------------
struct Published {
  // Refers to the declared identifier itself, so the test reads the very constant that callers
  // pass.
  const GUID& id;
  // Must be written the way StringFromGUID2 prints: in braces, with upper-case hexadecimal digits.
  // The comparison is by character, so a lower-case row would fail even for an equal identifier.
  const char16_t* text;
};

// The identifiers are declared as numbers and byte arrays, where a swapped digit is hard to see
// and the compiler accepts any value. Printing each one and comparing it with a separately written
// text catches that, and it also checks that qk_iid gives each interface type its own identifier.
TEST(ComKitDeclarations, IdentifiersEqualTheirPublishedText) {
  const Published table[] = {
      {qk_iid<IEnumUnknown>(), u"{00000100-0000-0000-C000-000000000046}"},
      {qk_iid<IEnumMoniker>(), u"{00000102-0000-0000-C000-000000000046}"},
      {qk_iid<IMoniker>(), u"{0000000F-0000-0000-C000-000000000046}"},
      {qk_iid<IPersist>(), u"{0000010C-0000-0000-C000-000000000046}"},
      {qk_iid<IPersistStream>(), u"{00000109-0000-0000-C000-000000000046}"},
      {qk_iid<IPersistStreamInit>(), u"{7FD52380-4E07-101B-AE2D-08002B2EC713}"},
      {qk_iid<IErrorLog>(), u"{3127CA40-446E-11CE-8135-00AA004BB851}"},
      {qk_iid<IPropertyBag>(), u"{55272A00-42CB-11CE-8135-00AA004BB851}"},
      {qk_iid<IPropertyBag2>(), u"{22F55882-280B-11D0-A8A9-00A0C90C2004}"},
      {qk_iid<IPropertyPageSite>(), u"{B196B28C-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IPropertyPage>(), u"{B196B28D-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<ISpecifyPropertyPages>(), u"{B196B28B-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IConnectionPointContainer>(), u"{B196B284-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IEnumConnectionPoints>(), u"{B196B285-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IConnectionPoint>(), u"{B196B286-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IEnumConnections>(), u"{B196B287-BAB4-101A-B69C-00AA00341D07}"},
      {qk_iid<IObjectWithSite>(), u"{FC4801A3-2BA9-11CF-A229-00AA003D7352}"},
      {qk_iid<IServiceProvider>(), u"{6D5140C1-7436-11CE-8034-00AA006009FA}"},
      {qk_iid<IEnumGUID>(), u"{0002E000-0000-0000-C000-000000000046}"},
      {qk_iid<IEnumCATEGORYINFO>(), u"{0002E011-0000-0000-C000-000000000046}"},
      {qk_iid<ICatRegister>(), u"{0002E012-0000-0000-C000-000000000046}"},
      {qk_iid<ICatInformation>(), u"{0002E013-0000-0000-C000-000000000046}"},
      {CLSID_StdComponentCategoriesMgr, u"{0002E005-0000-0000-C000-000000000046}"},
      {qk_iid<IPin>(), u"{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IEnumPins>(), u"{56A86892-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IEnumFilters>(), u"{56A86893-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IBaseFilter>(), u"{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IReferenceClock>(), u"{56A86897-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IMediaFilter>(), u"{56A86899-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IMediaSample>(), u"{56A8689A-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IMemAllocator>(), u"{56A8689C-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IMemInputPin>(), u"{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IFilterGraph>(), u"{56A8689F-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IFilterMapper>(), u"{56A868A3-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IEnumRegFilters>(), u"{56A868A4-0AD4-11CE-B03A-0020AF0BA770}"},
      {qk_iid<IEnumMediaTypes>(), u"{89C31040-846B-11CE-97D3-00AA0055595A}"},
      {qk_iid<ICreateDevEnum>(), u"{29840822-5B84-11D0-BD3B-00A0C911CE86}"},
      {qk_iid<IMediaParams>(), u"{6D6CBB60-A223-44AA-842F-A2F06750BE6D}"},
      {qk_iid<IMediaParamInfo>(), u"{6D6CBB61-A223-44AA-842F-A2F06750BE6D}"},
      {CLSID_FilterMapper, u"{E436EBB2-524F-11CE-9F53-0020AF0BA770}"},
      {CLSID_SystemDeviceEnum, u"{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}"},
      {CLSID_VideoInputDeviceCategory, u"{860BB310-5D01-11D0-BD3B-00A0C911CE86}"},
      {CLSID_LegacyAmFilterCategory, u"{083863F1-70DE-11D0-BD40-00A0C911CE86}"},
      {MEDIATYPE_Audio, u"{73647561-0000-0010-8000-00AA00389B71}"},
      {MEDIASUBTYPE_ARGB32, u"{773C9AC0-3274-11D0-B724-00AA006C1A01}"},
      {FORMAT_WaveFormatEx, u"{05589F81-C356-11CE-BF01-00AA0055595A}"},
      {qk_iid<IDXBaseObject>(), u"{17B59B2B-9CC8-11D1-9053-00C04FD9189D}"},
      {qk_iid<IDXTransform>(), u"{30A5FB78-E11F-11D1-9064-00C04FD9189D}"},
      {qk_iid<IDXEffect>(), u"{E31FB81B-1335-11D1-8189-0000F87557DB}"},
      {qk_iid<IDXTransformFactory>(), u"{6A950B2B-A971-11D1-81C8-0000F87557DB}"},
      {qk_iid<IDXSurface>(), u"{B39FD73F-E139-11D1-9065-00C04FD9189D}"},
      {qk_iid<IDXSurfaceFactory>(), u"{144946F5-C4D4-11D1-81D1-0000F87557DB}"},
      {qk_iid<IDXARGBReadPtr>(), u"{EAAAC2D6-C290-11D1-905D-00C04FD9189D}"},
      {qk_iid<IDXARGBReadWritePtr>(), u"{EAAAC2D7-C290-11D1-905D-00C04FD9189D}"},
      {qk_iid<IDXTaskManager>(), u"{254DBBC1-F922-11D0-883A-3C8B00C10000}"},
      {CATID_DXImageTransform, u"{C501EDBE-9E70-11D1-9053-00C04FD9189D}"},
      {qk_iid<IWICImagingFactory>(), u"{EC5EC8A9-C395-4314-9C77-54D7A935FF70}"},
      {CLSID_WICImagingFactory, u"{CACAF262-9370-4615-A13B-9F5539DA4C0A}"},
      {qk_iid<IWICBitmapDecoder>(), u"{9EDDE9E7-8DEE-47EA-99DF-E6FAF2ED44BF}"},
      {qk_iid<IWICBitmapEncoder>(), u"{00000103-A8F2-4877-BA0A-FD2B6645FB94}"},
      {qk_iid<IWICBitmapFrameDecode>(), u"{3B16811B-6A43-4EC9-A813-3D930C13B940}"},
      {qk_iid<IWICBitmapFrameEncode>(), u"{00000105-A8F2-4877-BA0A-FD2B6645FB94}"},
      {qk_iid<IWICBitmapSource>(), u"{00000120-A8F2-4877-BA0A-FD2B6645FB94}"},
      {qk_iid<IWICBitmapSourceTransform>(), u"{3B16811B-6A43-4EC9-B713-3D5A0C13B940}"},
      {qk_iid<IWICBitmapDecoderInfo>(), u"{D8CD007F-D08F-4191-9BFC-236EA7F0E4B5}"},
      {qk_iid<IWICBitmapEncoderInfo>(), u"{94C9B4EE-A09F-4F92-8A1E-4A9BCE7E76FB}"},
      {qk_iid<IWICBitmapCodecInfo>(), u"{E87A44C4-B76E-4C47-8B09-298EB12A2714}"},
      {qk_iid<IWICComponentInfo>(), u"{23BC3F0A-698B-4357-886B-F24D50671334}"},
      {qk_iid<IWICPalette>(), u"{00000040-A8F2-4877-BA0A-FD2B6645FB94}"},
      {qk_iid<IWICColorContext>(), u"{3C613A02-34B2-44EA-9A7C-45AEA9C6FD6D}"},
      {GUID_WICPixelFormat128bppRGBAFloat, u"{6FDDC324-4E03-4BFE-B185-3D77768DC919}"},
      {qk_iid<IDirectMusic>(), u"{6536115A-7B2D-11D2-BA18-0000F875AC12}"},
      {qk_iid<IDirectMusicBuffer>(), u"{D2AC2878-B39B-11D1-8704-00600893B1BD}"},
      {CLSID_DirectMusic, u"{636B9F10-0C7D-11D1-95B2-0020AFDC7421}"},
      {KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, u"{1A82F8BC-3F8B-11D2-B774-0060083316C1}"},
  };
  for (const Published& p : table) {
    // Cleared for each row, so that no text of the row before can be left in it.
    WCHAR text[40] = {};
    // The printed form has 32 digits, 4 hyphens and 2 braces, that is 38 characters, and the
    // returned count includes the terminating null: 39. The buffer of 40 holds it. A different
    // count ends the test, since the text would then not be worth comparing.
    ASSERT_EQ(StringFromGUID2(p.id, text, 40), 39);
    // Both sides are made into strings so that their characters are compared; comparing the two
    // pointers would compare addresses. A mismatch lets the remaining rows run.
    EXPECT_EQ(std::u16string(text), std::u16string(p.text));
  }
}

// QkQueryInterface is given no identifier: the type of the output pointer selects the interface
// asked for. The test covers an interface that the object lacks and one that it has.
TEST(ComKitDeclarations, InterfaceOfATypeAnswersThroughQkQueryInterface) {
  IStream* stream = nullptr;
  // The null handle makes the stream allocate its own memory, and TRUE makes it free that memory
  // with its last release, so there is nothing else to clean up here.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  // A marker that is not null and is never dereferenced. Had the pointer started as null, the
  // check after the failed query would pass even if the query had left it untouched.
  IPersist* persist = reinterpret_cast<IPersist*>(1);
  EXPECT_EQ(QkQueryInterface(stream, &persist), E_NOINTERFACE);
  EXPECT_EQ(persist, nullptr);
  ISequentialStream* seq = nullptr;
  // An ASSERT, because the release that follows needs a valid pointer.
  ASSERT_EQ(QkQueryInterface(stream, &seq), S_OK);
  // The successful query added a reference of its own, so it is given back separately from the one
  // that the creation returned. The failed query gave out none.
  seq->Release();
  stream->Release();
}

}  // namespace
