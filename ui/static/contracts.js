// The service's answers and events as the pages read them: one description, imported for its
// types by every page module (`@typedef {import("../contracts.js").Name} Name`).  A field a page
// reads that is not here fails the type check in scripts/test.
//
// Each section describes one part of the service.  Fields are named exactly as the service sends
// them; a field the service may leave out is optional (`?`), one it sends as null says `|null`.

// ---- frame: errors, shutdown, version

/**
 * One finding of the request-model validation (answered with status 422).
 * @typedef {Object} ValidationIssue
 * @property {(string|number)[]} loc where in the request
 * @property {string} msg
 * @property {string} type
 */

/**
 * An object detail of a refusal: a reason code, a message for the operator, and fields that
 * depend on the refusal.
 * @typedef {{reason?: string, message?: string} & Record<string, unknown>} ErrorDetail
 */

/**
 * Every error answer: the detail is a text, a refusal object, or the validation list.
 * @typedef {Object} ErrorAnswer
 * @property {string | ErrorDetail | ValidationIssue[]} [detail]
 */

/**
 * GET /health: the scent side and the program, every member present.
 * @typedef {object} Health
 * @property {boolean} bridge_udp_port_in_use
 * @property {boolean} hardware_dongle
 * @property {string} hardware_port the serial port of the scent hardware
 * @property {string|null} bridge_reset outcome of the last reset of the scent bridge
 * @property {string} bridge_reset_detail
 * @property {"unknown"|"ok"|"warning"|"offline"} scent_hardware
 * @property {string} scent_hardware_message
 * @property {"idle"|"running"|"paused"} scheduler_state
 * @property {string} loaded_clip
 * @property {number} elapsed_s
 * @property {number} headsets_connected
 */

// ---- headsets: status entries, overview rows, configuration

/**
 * One headset of GET /headsets/status: the fields of its reports as it sent them (each of any
 * JSON type the player chose, null included, except where the registry checks the type), and
 * the registry's own fields.  A field the headset never reported is absent.
 * @typedef {object} HeadsetStatus
 * @property {boolean} connected
 * @property {number} connected_at        epoch seconds
 * @property {number} last_seen           epoch seconds
 * @property {string} label               live label, else saved label, else the id
 * @property {string|null} [status]       "idle", "playing", … as reported
 * @property {unknown} [battery]          as reported (usually a whole percent)
 * @property {string|null} [language]
 * @property {number|null} [current_time]
 * @property {unknown[]|null} [clips_ready]
 * @property {number|null} [video_time_ms]
 * @property {number|null} [quest_system_time_ms]
 * @property {string[]|null} [caps]
 * @property {unknown} [seek_id]
 * @property {unknown} [seek_phase]
 * @property {unknown} [seek_latency_ms]
 * @property {unknown} [seeking]
 * @property {InventoryReport|null} inventory
 * @property {StorageReport|null} storage
 * @property {boolean|null} charging
 * @property {unknown} sync               the last sync report, or null
 * @property {number|null} sync_error_ms  measured only while it plays the program
 * @property {number|null} clock_offset_ms
 * @property {ShowPart} [show_part]
 * @property {boolean} [can_join]
 */
/**
 * @typedef {object} HeadsetsStatusAnswer
 * @property {Record<string, HeadsetStatus>} headsets  keyed by headset id
 */
/**
 * A headset of GET /headsets/status?view=summary: its record without the inventory, with how
 * many assets that inventory lists (null before the headset reported one).
 * @typedef {Omit<HeadsetStatus, "inventory"> & {asset_count: number|null}} HeadsetStatusSummary
 */
/**
 * GET /headsets/status?view=summary.
 * @typedef {object} HeadsetsStatusSummary
 * @property {Record<string, HeadsetStatusSummary>} headsets  keyed by headset id
 */
/**
 * @typedef {object} InventoryAsset
 * @property {string} clip_id
 * @property {string} language
 * @property {string|null} filename
 * @property {number|null} size_bytes
 * @property {string|null} sha256
 * @property {string} state
 */
/**
 * @typedef {object} InventoryReport
 * @property {number} reported_at           the Studio's clock at receipt, epoch seconds
 * @property {string|null} updated_at       the player's own stamp
 * @property {Record<string, InventoryAsset>} assets  keyed by "<clip id>/<code>"
 */
/**
 * @typedef {object} StorageReport
 * @property {number} reported_at
 * @property {number|null} total_bytes
 * @property {number|null} free_bytes
 */

/**
 * GET /config/languages: the language catalogue in display order.
 * @typedef {object} LanguagesAnswer
 * @property {{code: string, name: string}[]} languages
 */

/**
 * GET /headset-config: the stored document as it is.  Entries written by the Studio carry both
 * fields; a hand-edited file may carry other fields or leave these out.
 * @typedef {object} HeadsetConfig
 * @property {Record<string, SavedHeadset>} headsets  keyed by headset id
 * @property {Record<string, HeadsetProfile>} [profiles]  keyed by profile name; absent in a file
 *   written before the first profile
 */
/**
 * @typedef {object} SavedHeadset
 * @property {string} [label]
 * @property {string} [language]
 */
/**
 * A group profile, stored exactly as the page sent it: headset id → label and language.
 * @typedef {Record<string, {label: string, language: string}>} HeadsetProfile
 */
/**
 * POST /headset-config/headset and DELETE /headset-config/profiles/{name}.
 * @typedef {{ok: true}} HeadsetConfigSaved
 */
/**
 * POST /headset-config/profiles.
 * @typedef {{ok: true, name: string}} ProfileSaved
 */
/**
 * POST /headset-config/profiles/{name}/load.
 * @typedef {object} ProfileLoaded
 * @property {true} ok
 * @property {string} name
 * @property {number} applied              how many headsets it named
 */
/**
 * POST /headset/command: to one headset, whether the send succeeded; to "all", true and the
 * result per connected headset.
 * @typedef {{ok: boolean, results?: Record<string, boolean>}} HeadsetCommandAnswer
 */

/** @typedef {"up_to_date"|"needs_sync"|"inventory_unknown"} ReconciliationStatus */
/**
 * A desired asset as the reconciliation lists it: `reason` in to_add, to_update and
 * unavailable; `comparison` and the installed figures where an installed copy was compared.
 * @typedef {object} DesiredRow
 * @property {string} clip_id
 * @property {string} language
 * @property {string} label                 the clip label, "#n Name (abcdef12)"
 * @property {string|null} display_name     null when the clip is missing
 * @property {string} runtime_filename
 * @property {number|null} size_bytes
 * @property {string|null} sha256
 * @property {boolean} available
 * @property {string[]} required_by         catalogue names
 * @property {string} [reason]
 * @property {"sha256"|"size"|"none"|"player_builtin"} [comparison]
 * @property {number|null} [installed_size_bytes]
 * @property {string|null} [installed_sha256]
 */
/**
 * An installed asset no longer required, or marked for removal.
 * @typedef {object} InstalledRow
 * @property {string} clip_id
 * @property {string} language
 * @property {string} label
 * @property {string|null} filename
 * @property {number|null} installed_size_bytes
 * @property {string|null} installed_sha256
 * @property {string} state
 * @property {boolean} pending_removal
 */
/**
 * @typedef {object} StorageSummary
 * @property {boolean} known
 * @property {number|null} reported_at
 * @property {number|null} total_bytes
 * @property {number|null} free_bytes
 * @property {number|null} used_bytes
 * @property {number} required_free_bytes
 * @property {number} bytes_freed_by_removal
 * @property {boolean|null} insufficient
 */
/**
 * @typedef {object} ReconciliationCounts
 * @property {number} desired
 * @property {number} to_add
 * @property {number} to_update
 * @property {number} current
 * @property {number} unavailable
 * @property {number} no_longer_required
 * @property {number} pending_removal
 * @property {number} installed
 * @property {number} [builtin]
 */
/**
 * @typedef {object} Reconciliation
 * @property {ReconciliationStatus} status
 * @property {boolean} needs_attention
 * @property {boolean} inventory_known
 * @property {boolean|null} connected
 * @property {number|null} inventory_reported_at   epoch seconds
 * @property {string|null} inventory_updated_at    the player's own stamp
 * @property {DesiredRow[]} to_add
 * @property {DesiredRow[]} to_update
 * @property {DesiredRow[]} current
 * @property {DesiredRow[]} unavailable
 * @property {InstalledRow[]} no_longer_required
 * @property {InstalledRow[]} pending_removal
 * @property {DesiredRow[]} [builtin]       assets the player carries built in (always set by
 *   the headset state entry)
 * @property {ReconciliationCounts} counts
 * @property {number} bytes_to_transfer
 * @property {number} bytes_unknown_count
 * @property {StorageSummary} storage
 */
/**
 * @typedef {object} CatalogueIssueRow
 * @property {string} clip_id
 * @property {string|null} language
 * @property {string} reason
 */
/**
 * An assigned catalogue of one headset.
 * @typedef {object} CatalogueStatusRow
 * @property {string} catalogue_id
 * @property {string} name
 * @property {ReconciliationStatus|"needs_attention"} status
 * @property {number} asset_count
 * @property {number} current_count
 * @property {CatalogueIssueRow[]} issues
 */
/**
 * One headset's desired-against-actual state: an entry of the overview, the sync preview and
 * (with plan and readiness) the readiness answer.
 * @typedef {object} HeadsetStateEntry
 * @property {string} headset_id
 * @property {string} label
 * @property {boolean} connected
 * @property {unknown} battery              as reported
 * @property {boolean|null} charging
 * @property {CatalogueStatusRow[]} assigned_catalogues
 * @property {Reconciliation} reconciliation
 * @property {SyncJobProgress|null} sync    the headset's latest sync job
 */
/**
 * GET /headsets/overview: every live headset and every headset with an assignment.
 * @typedef {object} HeadsetOverview
 * @property {Record<string, HeadsetStateEntry>} headsets  keyed by headset id
 */
/**
 * A reconciliation's figures without its asset rows (the compact answers).
 * @typedef {Omit<Reconciliation, "to_add"|"to_update"|"current"|"unavailable"|"no_longer_required"
 *   |"pending_removal"|"builtin">} ReconciliationSummary
 */
/**
 * A job's progress without its per-asset delivery table (the compact answers).
 * @template {SyncJobProgress} P
 * @typedef {Omit<P, "delivery"> & {delivery: Omit<SyncDelivery, "assets">}} SlimProgress
 */
/**
 * A headset's row in the compact answers: the state entry without asset rows.
 * @typedef {Omit<HeadsetStateEntry, "reconciliation"|"sync">
 *   & {reconciliation: ReconciliationSummary, sync: SlimProgress<SyncJobProgress>|null}} HeadsetStateSummary
 */
/**
 * GET /headsets/overview?view=summary.
 * @typedef {object} HeadsetOverviewSummary
 * @property {Record<string, HeadsetStateSummary>} headsets  keyed by headset id
 */
/**
 * An installed asset in the headset detail.
 * @typedef {InventoryAsset & {label: string, required: boolean, pending_removal: boolean}} DetailInstalledRow
 */
/**
 * GET /headsets/{headset_id}/detail.
 * @typedef {HeadsetStateEntry & {installed: DetailInstalledRow[]|null, cleanup_intents: string[]}} HeadsetDetail
 */
/**
 * @typedef {object} AssignmentSummaryRow
 * @property {string} catalogue_id
 * @property {string} name
 * @property {number} assigned_count        how many of the asked headsets have it
 * @property {number} total                 how many headsets were asked about
 * @property {"all"|"some"|"none"} state
 */
/**
 * POST /headsets/assignment-summary.
 * @typedef {object} AssignmentSummary
 * @property {AssignmentSummaryRow[]} catalogues
 * @property {Record<string, string[]>} assignments  headset id → catalogue ids
 */
/**
 * POST /headsets/assignments.
 * @typedef {object} AssignmentsUpdated
 * @property {true} ok
 * @property {AssignmentSummaryRow[]} catalogues
 * @property {Record<string, string[]>} assignments
 * @property {RemovalImpact|null} impact
 * @property {Record<string, string[]>} cleanup_intents_cancelled  headset id → asset keys
 */
/**
 * DELETE /headsets/{headset_id}/cleanup-intents.
 * @typedef {{ok: true}} CleanupIntentsCleared
 */

// ---- sync: readiness, run status, preview
/**
 * "queued" and "sent" until the first report, "cancelling" after a cancel, "disconnected" when
 * the headset went away mid-job; the rest as the player reports them.
 * @typedef {"queued"|"sent"|"idle"|"preparing"|"transferring"|"verifying"|"waiting"|"cancelling"
 *   |"disconnected"|"complete"|"failed"|"cancelled"} SyncJobState
 */
/**
 * Whose figures a job's progress shows: the player's while its reports are fresh, the Studio's
 * own delivery when they went stale but the headset still fetches.
 * @typedef {"player"|"studio_http"|"player_stale"|"none"} ProgressSource
 */
/**
 * @typedef {object} SyncAssetRef
 * @property {string} clip_id
 * @property {string} language
 * @property {string|null} filename
 * @property {string|null} display_name
 * @property {string|null} label
 */
/**
 * What the Studio itself has served of a job's files.
 * @typedef {object} SyncDelivery
 * @property {boolean} seen
 * @property {number} bytes_sent
 * @property {number} percent_sent
 * @property {boolean} fully_sent
 * @property {number} rate_bps
 * @property {number|null} last_at_age_s
 * @property {SyncAssetRef|null} current_asset
 * @property {Record<string, {high_water: number, bytes_served: number, requests: number}>} assets
 *   keyed by "<clip id>/<code>"
 */
/**
 * The progress of one sync job.
 * @typedef {object} SyncJobProgress
 * @property {string} run_id
 * @property {string} sync_id
 * @property {string} headset_id
 * @property {SyncJobState} state
 * @property {boolean} terminal
 * @property {boolean} verified             complete and confirmed by a fresh inventory
 * @property {boolean} cancel_requested
 * @property {number} bytes_done
 * @property {number} bytes_total
 * @property {number} percent
 * @property {ProgressSource} progress_source
 * @property {boolean} telemetry_fresh
 * @property {number|null} telemetry_age_s
 * @property {SyncDelivery} delivery
 * @property {SyncAssetRef|null} current_asset
 * @property {number|null} current_asset_percent
 * @property {number|null} current_asset_bytes_received
 * @property {number|null} current_asset_bytes_total
 * @property {number} rate_bps
 * @property {"player"|"observed"|"studio_http"|"none"} rate_source
 * @property {number} avg_rate_bps
 * @property {number} peak_rate_bps
 * @property {number|null} eta_s
 * @property {number} elapsed_s
 * @property {number} completed_assets
 * @property {number} total_assets
 * @property {number|null} player_completed_assets
 * @property {number|null} player_total_assets
 * @property {number} remove_count
 * @property {number|null} retries
 * @property {number|null} errors
 * @property {string|null} error
 * @property {number} telemetry_count
 * @property {number|null} last_telemetry_age_s
 */
/**
 * @typedef {object} ReadinessEntry
 * @property {string} code
 * @property {string} message
 */
/**
 * @typedef {object} Readiness
 * @property {boolean} ready                no blockers and something to do
 * @property {boolean} nothing_to_do
 * @property {ReadinessEntry[]} blockers
 * @property {ReadinessEntry[]} warnings    the operator must acknowledge them
 * @property {ReadinessEntry[]} info        display only
 * @property {number|null} battery          whole percent
 * @property {boolean|null} charging
 */
/**
 * @typedef {object} PlanAsset
 * @property {string} clip_id
 * @property {string} language
 * @property {string} filename
 * @property {number} size_bytes
 * @property {string} sha256
 * @property {string} url
 * @property {"add"|"update"} action
 * @property {string} label
 * @property {string|null} display_name
 */
/**
 * @typedef {object} SyncPlan
 * @property {PlanAsset[]} assets
 * @property {{clip_id: string, language: string, label: string, installed_size_bytes: number|null}[]} remove
 * @property {{clip_id: string, language: string, label: string, reason: string, message: string}[]} skipped
 * @property {number} bytes_to_transfer
 * @property {number} bytes_to_free
 */
/**
 * POST /sync/readiness.
 * @typedef {object} SyncReadiness
 * @property {(HeadsetStateEntry & {plan: SyncPlan, readiness: Readiness})[]} headsets  in the
 *   order asked
 * @property {{headset_count: number, ready: number, blocked: number, nothing_to_do: number,
 *   warnings: number, bytes_to_transfer: number, assets_to_transfer: number,
 *   assets_to_remove: number}} aggregate
 * @property {{max_concurrent: number}} config
 */
/**
 * A headset's plan as counts (the compact readiness answer).
 * @typedef {object} SyncPlanSummary
 * @property {number} adds
 * @property {number} updates
 * @property {number} removals
 * @property {number} skipped
 * @property {number} bytes_to_transfer
 * @property {number} bytes_to_free
 */
/**
 * POST /sync/readiness?view=summary.
 * @typedef {Omit<SyncReadiness, "headsets">
 *   & {headsets: (HeadsetStateSummary & {plan: SyncPlanSummary, readiness: Readiness})[]}} SyncReadinessSummary
 */
/**
 * @typedef {object} SyncRunAggregate
 * @property {number} headset_count
 * @property {number} bytes_done
 * @property {number} bytes_total
 * @property {number} percent
 * @property {number} rate_bps
 * @property {number|null} eta_s
 * @property {number} elapsed_s
 * @property {Record<string, number>} states  job state → count
 * @property {number} complete
 * @property {number} verified
 * @property {number} failed               failed or disconnected
 * @property {number} cancelled
 * @property {number} cancelling
 * @property {number} telemetry_idle
 * @property {boolean} all_done
 * @property {number} max_concurrent
 * @property {number} in_flight
 */
/**
 * A job of a run; GET /sync/runs/{run_id} and its cancel add the headset's state fields, which
 * the start's answer leaves out.
 * @typedef {SyncJobProgress & {label?: string, status?: ReconciliationStatus, connected?: boolean,
 *   battery?: unknown, charging?: boolean|null}} SyncRunJob
 */
/**
 * GET /sync/runs/{run_id}.
 * @typedef {object} SyncRunStatus
 * @property {string} run_id
 * @property {number} created_at
 * @property {boolean} active
 * @property {Record<string, SyncRunJob>} headsets  keyed by headset id
 * @property {Record<string, ReadinessEntry[]>} blocked  headset id → its blockers at the start
 * @property {string[]} nothing_to_do
 * @property {SyncRunAggregate} aggregate
 */
/**
 * GET /sync/runs/{run_id}?view=summary.
 * @typedef {Omit<SyncRunStatus, "headsets"> & {headsets: Record<string, SlimProgress<SyncRunJob>>}} SyncRunSummary
 */
/**
 * POST /sync/start.
 * @typedef {SyncRunStatus & {ok: true, started: string[]}} SyncStarted
 */
/**
 * The refusal detail of POST /sync/start: 409 with the warnings to acknowledge, 400 when no
 * headset is ready.
 * @typedef {object} SyncStartRefusal
 * @property {string} message
 * @property {Record<string, ReadinessEntry[]>} [warnings]
 * @property {Record<string, ReadinessEntry[]>} blocked
 * @property {string[]} [nothing_to_do]
 */
/**
 * POST /sync/runs/{run_id}/cancel.
 * @typedef {SyncRunStatus & {cancel: {queued_cancelled: string[], signalled: string[],
 *   unreachable: string[]}}} SyncCancelled
 */
/**
 * GET /sync/runs/active.
 * @typedef {{run_id: null, active: false} | {run_id: string, active: true, headset_ids: string[]}} SyncActiveRun
 */
/**
 * POST /sync/preview: the state entries of the asked headsets with their totals.
 * @typedef {object} SyncPreview
 * @property {HeadsetStateEntry[]} headsets
 * @property {{to_add: number, to_update: number, current: number, unavailable: number,
 *   no_longer_required: number, pending_removal: number, headset_count: number,
 *   bytes_to_transfer: number, bytes_unknown_count: number, inventory_unknown_count: number,
 *   insufficient_storage_count: number}} aggregate
 * @property {{available: boolean, readiness: string, start: string}} execution
 */

// ---- program: status, seek phases, pre-show check

/** @typedef {"idle"|"running"|"paused"} ProgramState */
/** @typedef {"preparing"|"scheduled"|"started"|"done"|"failed"|"cancelled"} CoordinatedSeekPhase */
/**
 * A headset left out of a start.
 * @typedef {object} SkippedHeadset
 * @property {string} headset_id
 * @property {string} label
 * @property {string} language
 * @property {"missing_language"|"prepare_failed"} reason
 */
/**
 * @typedef {object} NextCue
 * @property {string} scent
 * @property {number} time_s
 * @property {number} in_s
 */
/**
 * @typedef {object} SeekFailure
 * @property {string} headset
 * @property {string} label
 * @property {string} reason
 */
/**
 * A coordinated seek as it stands (the seek answer, /program/status and the "seek" events).
 * @typedef {object} SeekSnapshot
 * @property {string} seek_id
 * @property {string|null} session_id
 * @property {number} position             the target, seconds
 * @property {CoordinatedSeekPhase} phase
 * @property {string[]} participants       headset ids
 * @property {string[]} labels             of the participants, same order
 * @property {string[]} ready              labels
 * @property {string[]} waiting            labels
 * @property {number|null} epoch_ms
 * @property {string|null} reason
 * @property {string[]} headsets           ids of the failed participants
 * @property {SeekFailure[]} failed
 */
/**
 * A seek on a paused program: sent once, nothing stays pending.
 * @typedef {object} PausedSeekResult
 * @property {string} seek_id
 * @property {number} position
 * @property {"paused"} phase
 * @property {string[]} participants
 * @property {string[]} labels
 * @property {string[]} headsets           ids whose send failed
 * @property {SeekFailure[]} failed        reason "send_failed"
 */
/**
 * GET /program/status.  `clip` and `clip_id` are "" when nothing is loaded.
 * @typedef {object} ProgramStatus
 * @property {ProgramState} state
 * @property {string} clip                 the loaded clip's display name
 * @property {string} clip_id
 * @property {number} elapsed_s
 * @property {NextCue|null} next_cue
 * @property {boolean} waiting_room_held
 * @property {SeekSnapshot|null} seek     while pending or after it failed
 */
/**
 * POST /program/play, and /program/toggle from idle.
 * @typedef {{ok: true, state: "running", clip: string, cues: number, skipped: SkippedHeadset[]}
 *   | {ok: false, reason: "no_playable_headsets", skipped: SkippedHeadset[]}} PlayAnswer
 */
/** @typedef {{ok: true, state: "paused"|"running"} | PlayAnswer} ToggleAnswer */
/**
 * POST /program/pause.
 * @typedef {object} PauseAnswer
 * @property {true} ok
 * @property {ProgramState} state
 * @property {number} elapsed_s
 */
/** @typedef {{ok: true}} StopAnswer */
/**
 * POST /program/seek.  `seek` is null when no headset takes part.
 * @typedef {object} SeekAnswer
 * @property {true} ok
 * @property {ProgramState} state
 * @property {number} elapsed_s
 * @property {((SeekSnapshot|PausedSeekResult) & {not_participating: string[]})|null} seek
 */
/**
 * The 409 body of the seek family (a seek refused, a toggle during a pending seek).
 * @typedef {object} SeekRefusal
 * @property {"incompatible_player"|"seek_pending"} reason
 * @property {string[]} headsets
 * @property {string} detail
 */
/**
 * POST /program/waiting-room/hold and /program/waiting-room/resume.
 * @typedef {object} WaitingRoomAnswer
 * @property {true} ok
 * @property {boolean} held
 * @property {ProgramState} state
 * @property {number} elapsed_s
 * @property {Record<string, boolean>} headsets  send result per headset id
 */

/** @typedef {"ready"|"warning"|"blocked"} PreflightVerdict */
/**
 * @typedef {object} PreflightFinding
 * @property {PreflightVerdict} severity
 * @property {string} code
 * @property {string} text
 */
/**
 * @typedef {object} PreflightHeadset
 * @property {string} headset_id
 * @property {string} label
 * @property {PreflightVerdict} verdict
 * @property {PreflightFinding[]} reasons
 * @property {string} language
 * @property {boolean} media_for_language
 * @property {"current"|"builtin"|"no_media"|"inventory_unknown"|"missing"|"stale"|"unverifiable"} media
 * @property {number|null} battery_pct
 * @property {number} offset_samples
 * @property {number|null} offset_spread_ms
 * @property {boolean} offset_settled
 * @property {boolean|null} seek_v2
 */
/**
 * @typedef {object} PreflightScent
 * @property {PreflightVerdict} verdict
 * @property {PreflightFinding[]} reasons
 * @property {boolean} bridge_running
 * @property {boolean} bridge_ready
 * @property {boolean} bridge_exe_present
 * @property {boolean} dongle_present
 * @property {string} serial_port
 * @property {Record<string, string>} cartridge   channel → scent
 * @property {number} cues_planned
 * @property {{time_s: number, scent: string}[]} skipped_cues
 */
/**
 * POST /program/preflight {clip_number}.
 * @typedef {object} PreflightReport
 * @property {true} ok
 * @property {string} clip_id
 * @property {number|null} clip_number
 * @property {string} clip_name
 * @property {boolean} has_chapters
 * @property {PreflightVerdict} verdict
 * @property {PreflightFinding[]} reasons
 * @property {{headsets: number, ready: number, warning: number, blocked: number, cues: number, cues_skipped: number}} counts
 * @property {PreflightHeadset[]} headsets
 * @property {PreflightScent} scent
 * @property {{battery_threshold_pct: number, offset_min_samples: number, offset_spread_ms: number}} settings
 * @property {number} checked_at          epoch seconds
 */

// ---- dashboard events (WebSocket /ws/dashboard)

/**
 * @typedef {object} HeadsetConnectedEvent
 * @property {"headset_connected"} event
 * @property {string} headset
 * @property {string} label
 * @property {string} language
 */
/**
 * @typedef {object} HeadsetDisconnectedEvent
 * @property {"headset_disconnected"} event
 * @property {string} headset
 * @property {string} label
 */
/**
 * Every status report of a headset: the live record's reported fields (null when never
 * reported).  It never says whether the headset is connected.
 * @typedef {object} HeadsetStatusEvent
 * @property {"headset_status"} event
 * @property {string} headset
 * @property {string} label
 * @property {string|null} status
 * @property {unknown} battery
 * @property {string|null} language
 * @property {number|null} current_time
 * @property {unknown[]|null} clips_ready
 * @property {boolean|null} charging
 * @property {string[]|null} caps
 * @property {unknown} seek_id
 * @property {unknown} seek_phase
 * @property {unknown} seek_latency_ms
 * @property {number|null} sync_error_ms
 * @property {ShowPart} [show_part]
 * @property {boolean} [can_join]        the operator may bring it into the running show
 */
/**
 * A headset's place in the running program: null when no program runs.
 * @typedef {"taking_part"|"not_playing"|"returning"|"outside"|null} ShowPart
 */
/**
 * A headset that dropped out being brought back into the show, or joined by the operator.
 * @typedef {object} HeadsetReturnEvent
 * @property {"headset_return"} event
 * @property {string} headset
 * @property {string} label
 * @property {"returning"|"back"|"failed"|"cancelled"} phase
 * @property {string|null} [reason]
 * @property {boolean} [joined]
 * @property {string} message            the events log's line
 */
/**
 * @typedef {object} HeadsetInventoryEvent
 * @property {"headset_inventory"} event
 * @property {string} headset
 * @property {string} label
 * @property {number|null} asset_count
 * @property {number|null} reported_at
 * @property {StorageReport|null} storage
 */
/**
 * @typedef {object} HeadsetSyncEvent
 * @property {"headset_sync"} event
 * @property {string} headset
 * @property {string} label
 * @property {string} run_id
 * @property {string} sync_id
 * @property {string} state
 * @property {unknown} progress           the job's progress as the sync run status gives it
 */
/** @typedef {{event: "network_connected", message: string}} NetworkConnectedEvent */
/**
 * `clip` is the scheduler's label of the clip, `display` its display name.
 * @typedef {object} PreparingEvent
 * @property {"preparing"} event
 * @property {string} clip
 * @property {string} display
 * @property {number} cues
 * @property {SkippedHeadset[]} skipped
 */
/**
 * @typedef {object} PlaybackSkippedEvent
 * @property {"playback_skipped"} event
 * @property {string} clip
 * @property {string} display
 * @property {SkippedHeadset[]} skipped
 */
/**
 * @typedef {object} PlayEvent
 * @property {"play"} event
 * @property {string} clip
 * @property {string} clip_id
 * @property {string} display
 * @property {number} cues
 * @property {SkippedHeadset[]} skipped
 */
/**
 * A transport change; "idle" when a pause found nothing running.  `elapsed` in seconds.
 * @typedef {{event: "paused"|"running"|"idle", clip: string, elapsed: number}} TransportEvent
 */
/** @typedef {{event: "stop", clip: string}} StopEvent */
/** @typedef {{event: "complete", clip: string}} CompleteEvent */
/**
 * @typedef {object} WaitingRoomEvent
 * @property {"waiting_room_hold"|"waiting_room_resume"} event
 * @property {string} clip
 * @property {string} clip_id
 * @property {number} elapsed
 */
/**
 * @typedef {object} ScentEvent
 * @property {"scent"} event
 * @property {string} scent
 * @property {string} channel             key of the active cartridge
 * @property {number} duration            seconds
 * @property {number} time_s
 * @property {boolean} [ok]               false when the release could not be made; absent: made
 * @property {string} [error]             why it could not be made
 */
/** @typedef {{event: "skipped", scent: string, time_s: number}} ScentSkippedEvent */
/**
 * A seek changed phase: a coordinated seek's snapshot, a paused program's seek, or, with no
 * headset taking part, only the position and "started" or "paused".
 * @typedef {{event: "seek", clip: string} & (SeekSnapshot | PausedSeekResult
 *   | {position: number, phase: "started"|"paused"})} SeekEvent
 */
/**
 * @typedef {HeadsetConnectedEvent|HeadsetDisconnectedEvent|HeadsetStatusEvent|HeadsetInventoryEvent
 *   |HeadsetSyncEvent|NetworkConnectedEvent|PreparingEvent|PlaybackSkippedEvent|PlayEvent
 *   |TransportEvent|StopEvent|CompleteEvent|WaitingRoomEvent|ScentEvent|ScentSkippedEvent
 *   |SeekEvent|HeadsetReturnEvent} DashboardEvent
 */

// ---- library: clips, references, catalogues

/** @typedef {"equirect180"|"equirect360"|"planar"} Projection */
/** @typedef {"mono"|"sbs"|"tb"} Stereo */

/**
 * A clip's preview image: embedded as a data URL, or a file of the thumbnail folder.
 * @typedef {{kind: "embedded", data_url: string} | {kind: "file", filename: string}} Thumbnail
 */

/**
 * One headset media file of a clip, referenced in place; size and hash are null until measured.
 * @typedef {object} LanguageAsset
 * @property {string} language
 * @property {string} source_path
 * @property {string} filename
 * @property {number|null} size_bytes
 * @property {string|null} sha256
 */

/**
 * A timed event of a clip.  Only scent cues carry `scent` and `duration_s`; every other member of
 * a cue of another type travels through unchanged.
 * @typedef {{time_s: number, type: string, scent?: string, duration_s?: number} & Record<string, unknown>} Cue
 */

/** @typedef {{name: string, time_s: number}} Chapter */

/**
 * The clip document as the Studio answers it (GET /clips/{clip_id}, and the answers of POST
 * /clips and POST /clips/{clip_id}/save): every member present.
 * @typedef {object} ClipDocument
 * @property {number} schema_version
 * @property {string} clip_id
 * @property {number|null} clip_number
 * @property {string} display_name
 * @property {Projection} projection
 * @property {Stereo} stereo
 * @property {{filename: string}|null} reference_media
 * @property {Thumbnail|null} thumbnail
 * @property {LanguageAsset[]} languages
 * @property {Cue[]} cues
 * @property {Chapter[]} chapters
 */

/**
 * One entry of GET /clips, in the library's order.
 * @typedef {object} ClipSummary
 * @property {string} clip_id
 * @property {number|null} clip_number
 * @property {string} display_name
 * @property {Projection} projection
 * @property {Stereo} stereo
 * @property {Thumbnail|null} thumbnail
 * @property {number} language_count
 */

/** @typedef {"available"|"missing"|"changed"|"builtin"} SourceStatus */

/**
 * GET /clips/{clip_id}/languages/status: one status per language asset of the stored clip, in
 * its order.
 * @typedef {{statuses: SourceStatus[]}} SourceStatuses
 */

/** @typedef {{ok: true}} ClipDeleted */

/** @typedef {{ok: true, filename: string}} ReferenceUploaded */

/**
 * GET /config/languages: the language catalogue, in display order.
 * @typedef {{languages: {code: string, name: string}[]}} LanguageCatalog
 */

/**
 * The desktop window's pick_reference_video_file: null when cancelled; the token is null when
 * the file cannot be previewed before it is saved.
 * @typedef {{path: string, preview_token: string|null} | null} ReferencePick
 */

/**
 * The desktop window's pick_language_media_file: null when cancelled; a file that cannot be read
 * has null size and hash and an error.
 * @typedef {{path: string, filename: string, size_bytes: number|null, sha256: string|null,
 *   error?: string} | null} MediaPick
 */

/**
 * @typedef {object} CatalogueIssue
 * @property {string} clip_id
 * @property {string|null} language
 * @property {string} reason
 */

/**
 * One entry of GET /catalogues, by name.
 * @typedef {object} CatalogueSummary
 * @property {string} catalogue_id
 * @property {string} name
 * @property {number} clip_count
 * @property {number} asset_count
 * @property {boolean} needs_attention
 * @property {CatalogueIssue[]} issues
 * @property {string[]} assigned_headsets ids of the headsets it is assigned to
 */

/**
 * One member clip of a catalogue; a clip that no longer exists has no number and no name.
 * @typedef {object} CatalogueMember
 * @property {string} clip_id
 * @property {boolean} exists
 * @property {number|null} clip_number
 * @property {string|null} display_name
 * @property {string[]} selected
 * @property {string[]} available
 * @property {string[]} missing_languages
 */

/**
 * GET /catalogues/{catalogue_id}, and the answer of POST /catalogues.
 * @typedef {CatalogueSummary & {clips: CatalogueMember[]}} CatalogueDetail
 */

/**
 * One entry of GET /catalogues/library-clips: the languages the clip actually has.
 * @typedef {object} LibraryClip
 * @property {string} clip_id
 * @property {number|null} clip_number
 * @property {string} display_name
 * @property {string[]} languages
 */

/**
 * @typedef {object} RemovableMedia
 * @property {string} clip_id
 * @property {string} language
 * @property {string} label
 * @property {boolean|null} installed null when the headset has not reported its inventory
 * @property {number|null} installed_size_bytes
 */

/**
 * @typedef {object} KeptMedia
 * @property {string} clip_id
 * @property {string} language
 * @property {string} label
 * @property {string[]} required_by names of the catalogues that still require it
 */

/**
 * POST /catalogues/{catalogue_id}/removal-impact, and the `impact` of a catalogue save or delete.
 * @typedef {object} RemovalImpact
 * @property {Record<string, {label: string, removable: RemovableMedia[], kept: KeptMedia[]}>} headsets
 * @property {string[]} affected_headset_ids sorted
 * @property {{removable: number, kept: number, headsets_with_removable: number}} totals
 */

/** @typedef {CatalogueDetail & {impact: RemovalImpact|null}} CatalogueSaved */

/** @typedef {{ok: true, affected_headsets: string[], impact: RemovalImpact|null}} CatalogueDeleted */

/**
 * POST /clips/import: the new local clip, its number, and where its sources stand here.
 * @typedef {object} ClipImported
 * @property {ClipDocument} clip
 * @property {number} clip_number
 * @property {unknown} exported_clip_number the number the export carried, as it stood
 * @property {SourceStatus[]} statuses
 * @property {boolean} reference_available
 */

/** @typedef {{clip_id: string, label: string}} ImportedClipRef */

/**
 * The `import` report of POST /catalogues/import.
 * @typedef {object} CatalogueImportReport
 * @property {ImportedClipRef[]} created_clips
 * @property {ImportedClipRef[]} reused_clips
 * @property {string[]} unresolvable_clips clip ids neither here nor in the export
 * @property {(ImportedClipRef & {statuses: SourceStatus[]})[]} clips_needing_relink
 */

/** @typedef {CatalogueDetail & {import: CatalogueImportReport}} CatalogueImported */

/**
 * The detail of a 409 answer of an import whose clip id already exists here.
 * @typedef {object} ClipIdConflict
 * @property {"clip_id_conflict"} reason
 * @property {string} message
 * @property {string} clip_id
 * @property {{clip_number: number|null, display_name: string|null, label: string}} existing
 * @property {{display_name: string}} incoming
 * @property {string} decision_required
 */

// ---- shows: records

/**
 * @typedef {object} ShowClip
 * @property {string} clip_id
 * @property {string} name
 * @property {number|null} clip_number
 */
/**
 * One row of GET /shows (newest first); a record that cannot be read is listed as unreadable.
 * @typedef {{show_id: string, state: "open"|"closed", ended: string|null, clip: ShowClip,
 *   started_at: number|null, ended_at: number|null, participants: number, skipped_headsets: number,
 *   worst_sync_error_ms: number|null, drift_corrections: number, disconnects: number, seeks: number,
 *   waiting_room_holds: number, cues_planned: number, cues_fired: number}
 *   | {show_id: string, state: "unreadable", error: string}} ShowSummary
 */
/**
 * @typedef {object} ShowList
 * @property {ShowSummary[]} shows
 * @property {number} total
 * @property {number} offset
 * @property {number} limit
 */
/**
 * @typedef {object} ShowHeadset
 * @property {string} headset_id
 * @property {string} label
 * @property {string} language
 * @property {number|null} clock_offset_ms
 * @property {number|null} first_report_at
 * @property {number|null} first_position_s
 * @property {number|null} start_error_ms
 * @property {{median: number|null, worst: number|null, reports: number}} sync_error_ms
 * @property {number} drift_corrections
 * @property {number} disconnects
 * @property {number} reconnects
 * @property {boolean} connected_at_end
 * @property {number} seeks_failed
 * @property {number} [returns]
 * @property {number} [returns_failed]
 * @property {boolean} [not_playing]
 * @property {boolean} [joined]          brought in by the operator
 */
/**
 * @typedef {object} ShowSeek
 * @property {string} seek_id
 * @property {number} target_s
 * @property {number} requested_at
 * @property {string} phase               the latest phase
 * @property {string[]} participants
 * @property {SeekFailure[]} failed
 * @property {string|null} reason
 * @property {number|null} ended_at
 */
/**
 * @typedef {object} ShowCue
 * @property {number} time_s
 * @property {string} scent
 * @property {string} channel
 * @property {boolean} fired
 * @property {number|null} late_ms
 * @property {boolean|null} sent
 * @property {number|null} fired_at
 */
/**
 * GET /shows/{show_id}.  `ended` is "completed", "stopped", "replaced" or "interrupted" once
 * the record is closed.
 * @typedef {object} ShowRecord
 * @property {number} schema_version
 * @property {string} show_id
 * @property {"open"|"closed"} state
 * @property {string|null} ended
 * @property {ShowClip} clip
 * @property {number} start_moment_ms
 * @property {number} started_at           epoch seconds
 * @property {number} opened_at
 * @property {number} updated_at
 * @property {number|null} ended_at
 * @property {string[]} participants       headset ids
 * @property {SkippedHeadset[]} skipped_headsets
 * @property {ShowHeadset[]} headsets
 * @property {ShowSeek[]} seeks
 * @property {{held_at: number, position_s: number, released_at: number|null}[]} waiting_room_holds
 * @property {{planned: number, scheduled: number, fired: number, worst_late_ms: number|null,
 *   entries: ShowCue[], skipped: {time_s: number, scent: string}[]}} cues
 */

// ---- update: status

/**
 * GET /api/update/status: the last check's outcome (never a network request).
 * @typedef {object} UpdateStatus
 * @property {boolean} available
 * @property {string|null} latest_version
 * @property {string|null} release_notes_url
 * @property {"authorising"|"failed"|"ending"} [install_state] the last install asked of this Studio
 * @property {string|null} [install_reason] why it failed ("authorisation cancelled", "verification failed: …")
 * @property {LastInstall} [last_install] what became of the installation an earlier Studio handed over
 */
/**
 * The update helper's record of the last installation it was asked for.
 * @typedef {object} LastInstall
 * @property {string} version
 * @property {boolean} installed
 * @property {string|null} reason
 */
/**
 * POST /api/update/install: a refusal is a 200 answer with `ok` false; on success the Studio
 * ends itself for the installer.
 * @typedef {{ok: true, message: string}
 *   | {ok: false, error: "install_in_progress"|"no_update_available"|"program_running"
 *       |"download_failed"|"verification_failed"|"could_not_launch_installer"
 *       |"authorisation_cancelled"|"not_authorised"|"installer_failed", message?: string}} UpdateInstallAnswer
 */

// ---- network, cartridge

/**
 * GET /api/headset/config: the venue's network profile as the headsets fetch it; before one is
 * saved, `configured` is false and the texts are null.
 * @typedef {object} NetworkProfileAnswer
 * @property {boolean} configured
 * @property {string|null} friendly_name
 * @property {string|null} target_ssid
 * @property {string|null} target_password
 * @property {boolean} use_network_lock
 * @property {string} server_ip
 */

/**
 * POST /config/network: the profile as stored.
 * @typedef {object} NetworkProfile
 * @property {string} friendly_name
 * @property {string} target_ssid
 * @property {string} target_password
 * @property {boolean} use_network_lock
 */

/** @typedef {{profiles: string[]}} CartridgeProfileList GET /config/profiles, sorted names */

/**
 * GET /config/profiles/{name}
 * @typedef {object} CartridgeProfile
 * @property {number} schema_version
 * @property {string} name
 * @property {Record<string, string>} scent_cartridge channel code -> scent name
 */

/** @typedef {{ok: true, name: string}} CartridgeProfileSaved POST /config/profiles: the file name it was saved under */

/** @typedef {{ok: true, scent: string, channel: string}} ScentCueAnswer POST /cue/scent */

/**
 * GET /config: the program configuration, every member present.
 * @typedef {object} ProgramConfig
 * @property {number} schema_version
 * @property {string} transport
 * @property {string} reference_clips_path
 * @property {Record<string, string>} scent_cartridge channel code ("01".."12") -> scent name
 * @property {{udp_host: string, udp_port: number, site: string, device: string}} scent_bridge
 * @property {{port: number}} http
 */

/**
 * GET /config/catalog: the scent names offered.  From the program's scent_catalog.json it is that
 * file as it stands (any JSON); from the CSV file or the cartridge it is {scents: string[]}.
 * @typedef {{scents?: unknown} & Record<string, unknown>} ScentCatalog
 */

export {};
