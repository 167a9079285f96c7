#include "Lumora/StudioActionCatalog.h"

#include <unistd.h>

namespace Lumora {

using LumoraPresentation::PlatformOperation;
using LumoraPresentation::PresentationItem;
using LumoraPresentation::StudioActionID;
using LumoraPresentation::StudioStore;

namespace {

struct Static {
  const char* title;
  const char* symbol;
  std::optional<StudioShortcut> shortcut;
};

Static staticPart(StudioActionID id) {
  using M = ShortcutModifier;
  switch (id) {
    case StudioActionID::generate: return {"Create", "sparkles", StudioShortcut{"return", {M::command}}};
    case StudioActionID::cancel: return {"Cancel", "xmark", StudioShortcut{"escape", {}}};
    case StudioActionID::setup: return {"Set Up Models", "shippingbox", std::nullopt};
    case StudioActionID::refineBrief: return {"Refine Description", "wand.and.stars", std::nullopt};
    case StudioActionID::undoRefinement: return {"Undo Refinement", "arrow.uturn.backward", std::nullopt};
    case StudioActionID::undoDraft: return {"Undo Use of Settings", "arrow.uturn.backward", std::nullopt};
    case StudioActionID::undoDeletion: return {"Undo Delete", "arrow.uturn.backward", StudioShortcut{"z", {M::command}}};
    case StudioActionID::randomizeSeed: return {"Randomize Seed", "dice", std::nullopt};
    case StudioActionID::preview: return {"Preview", "eye", std::nullopt};
    case StudioActionID::useAsDraft: return {"Use Settings", "slider.horizontal.3", std::nullopt};
    case StudioActionID::fit: return {"Fit", "arrow.up.left.and.down.right.magnifyingglass", StudioShortcut{"0", {M::command}}};
    case StudioActionID::actualSize: return {"100%", "1.magnifyingglass", StudioShortcut{"0", {M::option, M::command}}};
    case StudioActionID::zoomIn: return {"Zoom In", "plus.magnifyingglass", StudioShortcut{"+", {M::command}}};
    case StudioActionID::zoomOut: return {"Zoom Out", "minus.magnifyingglass", StudioShortcut{"-", {M::command}}};
    case StudioActionID::copy: return {"Copy", "doc.on.doc", StudioShortcut{"c", {M::command}}};
    case StudioActionID::exportCopy: return {"Save Copy…", "square.and.arrow.down", std::nullopt};
    case StudioActionID::reveal: return {"Reveal in Finder", "folder", std::nullopt};
    case StudioActionID::quickLook: return {"Quick Look", "eye", StudioShortcut{"space", {}}};
    case StudioActionID::details: return {"Details", "info.circle", std::nullopt};
    case StudioActionID::deleteRecord: return {"Delete", "trash", std::nullopt};
    case StudioActionID::upscale: return {"Upscale", "arrow.up.left.and.arrow.down.right", std::nullopt};
    case StudioActionID::showHistory: return {"Show Images", "photo.stack", std::nullopt};
  }
  return {"", "", std::nullopt};
}

std::optional<std::string> unreadableOutput(const LumoraDomain::RenderRecord& record) {
  const std::string& path = record.outputAsset.rawValue;
  if (::access(path.c_str(), R_OK) != 0) return "The saved picture is unavailable at " + path;
  return std::nullopt;
}

// Why the action cannot run now, or none.
std::optional<std::string> blockReason(StudioActionID id, const StudioStore& store) {
  const auto selected = store.selectedRecord();
  const bool active = store.generation().isActive();
  switch (id) {
    case StudioActionID::generate:
      if (auto reason = store.imageWorkUnavailableReason()) return reason;
      if (active) return std::string("Another task is in progress.");
      return std::nullopt;
    case StudioActionID::cancel:
      if (!active || store.generation().as<LumoraPresentation::StudioGenerationState::Cancelling>()) {
        return std::string("Nothing to cancel");
      }
      return std::nullopt;
    case StudioActionID::showHistory:
      return std::nullopt;
    case StudioActionID::fit:
    case StudioActionID::actualSize:
    case StudioActionID::zoomIn:
    case StudioActionID::zoomOut:
      if (!selected) return std::string(StudioActionCatalog::selectFirst);
      return std::nullopt;
    case StudioActionID::copy:
    case StudioActionID::exportCopy:
    case StudioActionID::reveal:
    case StudioActionID::quickLook:
      if (!selected) return std::string(StudioActionCatalog::selectFirst);
      return unreadableOutput(*selected);
    case StudioActionID::deleteRecord:
      if (!selected) return std::string(StudioActionCatalog::selectFirst);
      return std::string(StudioActionCatalog::notYetAvailable);
    case StudioActionID::useAsDraft:
      if (!selected) return std::string(StudioActionCatalog::selectFirst);
      if (!selected->effectiveRequest) return std::string("This picture has no stored settings");
      return std::string(StudioActionCatalog::notYetAvailable);
    case StudioActionID::upscale:
      if (!selected) return std::string("Select a picture first.");
      return std::string("Result upscaling is unavailable.");
    case StudioActionID::undoDeletion:
      if (!store.canUndoDeletion()) return std::string("Nothing to undo");
      return std::string(StudioActionCatalog::notYetAvailable);
    case StudioActionID::undoDraft:
      if (!store.canUndoDraft()) return std::string("Nothing to undo");
      return std::string(StudioActionCatalog::notYetAvailable);
    default:
      return std::string(StudioActionCatalog::notYetAvailable);
  }
}

std::optional<PlatformOperation::Kind> platformKind(StudioActionID id) {
  switch (id) {
    case StudioActionID::showHistory: return PlatformOperation::Kind::showHistory;
    case StudioActionID::fit: return PlatformOperation::Kind::fit;
    case StudioActionID::actualSize: return PlatformOperation::Kind::actualSize;
    case StudioActionID::zoomIn: return PlatformOperation::Kind::zoomIn;
    case StudioActionID::zoomOut: return PlatformOperation::Kind::zoomOut;
    case StudioActionID::copy: return PlatformOperation::Kind::copy;
    case StudioActionID::exportCopy: return PlatformOperation::Kind::exportCopy;
    case StudioActionID::reveal: return PlatformOperation::Kind::reveal;
    case StudioActionID::quickLook: return PlatformOperation::Kind::quickLook;
    default: return std::nullopt;
  }
}

}  // namespace

StudioAction StudioActionCatalog::action(StudioActionID id, const StudioStore& store) {
  const Static s = staticPart(id);
  StudioAction action;
  action.id = id;
  action.title = s.title;
  action.symbol = s.symbol;
  action.shortcut = s.shortcut;
  if (id == StudioActionID::undoDraft && store.draftUndoIsPictureChange()) action.title = "Undo Picture Change";
  if (id == StudioActionID::deleteRecord) {
    action.destructive = true;
    action.confirmation = StudioActionConfirmation{
        "Delete Picture?", "The history entry is removed; its file moves to Trash when available."};
  }
  if (!store.imageStudioIsActive()) {
    action.unavailableReason = store.imageWorkUnavailableReason().value_or(switchToImageStudio);
  } else {
    action.unavailableReason = blockReason(id, store);
  }
  action.isAvailable = !action.unavailableReason;
  return action;
}

LumoraCore::Async<void> performStudioAction(std::shared_ptr<StudioStore> store, StudioActionID id) {
  const StudioAction action = StudioActionCatalog::action(id, *store);
  if (!action.isAvailable) co_return;
  if (action.confirmation) {
    store->setPresentationItem(PresentationItem{PresentationItem::Confirmation{
        store->services().uuids->makeUUID(), id, action.confirmation->title, action.confirmation->message}});
    co_return;
  }
  co_await confirmStudioAction(std::move(store), id);
}

LumoraCore::Async<void> confirmStudioAction(std::shared_ptr<StudioStore> store, StudioActionID id) {
  if (store->presentationItem()) store->setPresentationItem(std::nullopt);
  const StudioAction action = StudioActionCatalog::action(id, *store);
  if (!action.isAvailable) co_return;
  if (id == StudioActionID::generate) {
    store->beginGeneration(store->draft());
    co_return;
  }
  if (id == StudioActionID::cancel) {
    co_await store->cancel();
    co_return;
  }
  if (auto kind = platformKind(id)) {
    auto selected = store->selectedRecord();
    PlatformOperation operation{*kind, std::nullopt};
    if (*kind != PlatformOperation::Kind::showHistory && *kind != PlatformOperation::Kind::fit &&
        *kind != PlatformOperation::Kind::actualSize && *kind != PlatformOperation::Kind::zoomIn &&
        *kind != PlatformOperation::Kind::zoomOut && selected) {
      operation.recordID = selected->id;
    }
    try {
      co_await store->services().platform->perform(operation, selected);
    } catch (const LumoraCore::CancellationError&) {
    } catch (const std::exception& error) {
      store->setPresentationItem(PresentationItem{
          PresentationItem::Error{store->services().uuids->makeUUID(), action.title, error.what()}});
    }
  }
}

void dismissPresentation(StudioStore& store, const Platform::UUID& id) {
  const auto& item = store.presentationItem();
  if (item && item->id() == id) store.setPresentationItem(std::nullopt);
}

}  // namespace Lumora
