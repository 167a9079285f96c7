#include "LumoraPresentation/StudioAction.h"

#include "LumoraPresentation/StudioStore.h"
#include "Platform/Foundation/Text.h"

namespace LumoraPresentation {

namespace {

using ID = StudioAction::ID;
using Modifier = StudioAction::Shortcut::Modifier;
using Kind = StudioFeedback::Kind;

struct Fixed {
  const char* title;
  const char* symbol;
  StudioAction::Role role;
  std::optional<StudioAction::Shortcut> shortcut;
  std::optional<Kind> feedback;
};

StudioAction::Shortcut keys(std::string key, std::set<Modifier> modifiers = {}) {
  return StudioAction::Shortcut{std::move(key), std::move(modifiers)};
}

Fixed fixedAttributes(ID id) {
  using R = StudioAction::Role;
  switch (id) {
    case ID::generate: return {"Create", "sparkles", R::prominent, keys("return", {Modifier::command}), std::nullopt};
    case ID::cancel: return {"Cancel", "xmark", R::destructive, keys("escape"), Kind::cancelled};
    case ID::setup: return {"Get Lumora Ready\u2026", "circle", R::normal, std::nullopt, std::nullopt};
    case ID::refineBrief: return {"Enhance", "wand.and.sparkles", R::normal, std::nullopt, std::nullopt};
    case ID::undoRefinement: return {"Undo improvement", "circle", R::normal, std::nullopt, Kind::refinementReverted};
    case ID::undoDraft: return {"", "circle", R::normal, std::nullopt, std::nullopt};
    case ID::undoDeletion: return {"Undo Delete", "circle", R::normal, keys("z", {Modifier::command}), std::nullopt};
    case ID::randomizeSeed: return {"Randomize", "circle", R::normal, std::nullopt, std::nullopt};
    case ID::preview: return {"Preview", "circle", R::normal, std::nullopt, std::nullopt};
    case ID::useAsDraft: return {"Use Settings", "slider.horizontal.3", R::normal, std::nullopt, Kind::draftRestored};
    case ID::fit:
      return {"Fit", "arrow.down.right.and.arrow.up.left", R::normal, keys("0", {Modifier::command}), std::nullopt};
    case ID::actualSize:
      return {"100%", "circle", R::normal, keys("0", {Modifier::option, Modifier::command}), std::nullopt};
    case ID::zoomIn: return {"Zoom In", "plus.magnifyingglass", R::normal, keys("+", {Modifier::command}), std::nullopt};
    case ID::zoomOut:
      return {"Zoom Out", "minus.magnifyingglass", R::normal, keys("-", {Modifier::command}), std::nullopt};
    case ID::copy: return {"Copy", "doc.on.doc", R::normal, keys("c", {Modifier::command}), Kind::copied};
    case ID::exportCopy: return {"Save Copy\u2026", "square.and.arrow.down", R::normal, std::nullopt, Kind::exported};
    case ID::reveal: return {"Reveal in Finder", "folder", R::normal, std::nullopt, std::nullopt};
    case ID::quickLook: return {"Quick Look", "circle", R::normal, keys("space"), std::nullopt};
    case ID::details: return {"Details", "circle", R::normal, std::nullopt, std::nullopt};
    case ID::deleteRecord: return {"Delete", "trash", R::destructive, std::nullopt, Kind::deleted};
    case ID::upscale:
      return {"Upscale", "arrow.up.left.and.arrow.down.right", R::normal, std::nullopt, std::nullopt};
    case ID::showHistory: return {"Show Images", "circle", R::normal, std::nullopt, std::nullopt};
  }
  return {"", "circle", R::normal, std::nullopt, std::nullopt};
}

// Availability: none when available, else the sentence.
using Reason = std::optional<std::string>;

Reason generateReason(const StudioStore& store, bool generating) {
  // Read on every evaluation, cloud or local, so a view that built the action follows them.
  const bool refining = store.assistant().isRefining();
  const bool seedValid = store.seedEntryIsValid();
  const auto& draft = store.draft();
  const auto maskIssue = store.maskEditingIssue();
  const auto sizeIssue = seedValid ? store.sizeEntryIssue() : std::nullopt;

  if (store.cloudIsSelected()) {
    if (generating) return "Generation is already in progress";
    if (auto reason = store.cloudUnavailableReason()) return reason;
    return std::nullopt;
  }
  if (maskIssue) return maskIssue;
  if (auto reason = store.imageWorkUnavailableReason()) return reason;
  if (generating) return "Generation is already in progress";
  if (refining) return "Description enhancement is still finishing";
  if (!seedValid) return "Enter a seed from 0 to 18446744073709551615";
  if (sizeIssue) return sizeIssue;
  if (Platform::Text::isBlank(draft.visualBrief)) return "Describe your picture first";
  if (draft.editMode != LumoraDomain::EditMode::none && !draft.editSource) return "Choose a picture to edit.";
  if (!store.readiness().as<StudioReadiness::Ready>()) return "Model setup is required";
  return std::nullopt;
}

Reason pictureFileReason(const StudioStore& store, const std::optional<LumoraDomain::RenderRecord>& selected) {
  if (!selected) return "Select an image first";
  const auto& path = selected->outputAsset.rawValue;
  if (!store.isReadableFile(path)) return "The saved picture is unavailable at " + path;
  return std::nullopt;
}

Reason availability(ID id, const StudioStore& store, const std::optional<LumoraDomain::RenderRecord>& selected,
                    bool generating) {
  switch (id) {
    case ID::generate: return generateReason(store, generating);
    case ID::cancel:
      if (!generating) return "No generation is in progress";
      return std::nullopt;
    case ID::refineBrief:
      if (auto reason = store.imageWorkUnavailableReason()) return reason;
      if (Platform::Text::isBlank(store.draft().visualBrief)) return "Describe your picture first";
      if (generating || store.assistant().isRefining()) return "Another task is in progress";
      return std::nullopt;
    case ID::undoRefinement:
      if (!store.refinementUndo) return "No refinement to revert";
      return std::nullopt;
    case ID::undoDraft:
      if (!store.canUndoDraft()) return "No draft change to undo";
      return std::nullopt;
    case ID::undoDeletion:
      if (store.deletionUndo().empty()) return "No deleted images to restore";
      return std::nullopt;
    case ID::preview:
    case ID::deleteRecord:
      if (!selected) return "Select an image first";
      return std::nullopt;
    case ID::useAsDraft:
      if (!selected) return "Select an image first";
      if (!selected->effectiveRequest) return "This picture has no stored settings";
      return std::nullopt;
    case ID::copy:
    case ID::exportCopy:
    case ID::reveal:
    case ID::quickLook: return pictureFileReason(store, selected);
    case ID::details:
      if (!store.generation().as<StudioGenerationState::Failed>()) return "No error details are available";
      return std::nullopt;
    case ID::upscale: return store.upscaleUnavailableReason(selected);
    case ID::setup:
    case ID::randomizeSeed:
    case ID::fit:
    case ID::actualSize:
    case ID::zoomIn:
    case ID::zoomOut:
    case ID::showHistory: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<StudioAction::ID>& StudioAction::allIDs() {
  static const std::vector<ID> ids{ID::generate,   ID::cancel,        ID::setup,       ID::refineBrief, ID::undoRefinement,
                                   ID::undoDraft,  ID::undoDeletion,  ID::randomizeSeed, ID::preview,  ID::useAsDraft,
                                   ID::fit,        ID::actualSize,    ID::zoomIn,      ID::zoomOut,     ID::copy,
                                   ID::exportCopy, ID::reveal,        ID::quickLook,   ID::details,     ID::deleteRecord,
                                   ID::upscale,    ID::showHistory};
  return ids;
}

StudioAction StudioActionCatalog::action(StudioAction::ID id, const StudioStore& state) {
  const auto selected = state.selectedRecord();
  const bool generating = state.generation().isActive();
  Reason reason = availability(id, state, selected, generating);
  if (!state.imageStudioIsActive()) {
    reason = state.imageWorkUnavailableReason();
    if (!reason) reason = "Switch to Image studio";
  }
  const Fixed fixed = fixedAttributes(id);
  StudioAction action;
  action.id = id;
  action.title = fixed.title;
  if (id == ID::undoDraft) {
    action.title = state.draftUndoIsPictureChange() && state.canUndoDraft() ? "Undo Picture Change"
                                                                              : "Undo Use of Settings";
  }
  action.symbol = fixed.symbol;
  action.isAvailable = !reason.has_value();
  action.unavailableReason = std::move(reason);
  action.role = fixed.role;
  action.shortcut = fixed.shortcut;
  if (id == ID::deleteRecord) {
    action.confirmation.value = StudioAction::Confirmation::Required{
        "Delete Picture?", "The history entry is removed; its file moves to Trash when available."};
  }
  action.feedback = fixed.feedback;
  return action;
}

std::vector<StudioAction> StudioActionCatalog::actions(const StudioStore& state) {
  std::vector<StudioAction> all;
  for (auto id : StudioAction::allIDs()) all.push_back(action(id, state));
  return all;
}

}  // namespace LumoraPresentation
