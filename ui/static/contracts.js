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
 */
/**
 * @typedef {object} HeadsetsStatusAnswer
 * @property {Record<string, HeadsetStatus>} headsets  keyed by headset id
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

// ---- sync: readiness, run status, preview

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
 *   |SeekEvent} DashboardEvent
 */

// ---- library: clips, references, catalogues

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
 */
/**
 * POST /api/update/install: a refusal is a 200 answer with `ok` false; on success the Studio
 * ends itself for the installer.
 * @typedef {{ok: true, message: string}
 *   | {ok: false, error: "install_in_progress"|"no_update_available"|"program_running"
 *       |"download_failed"|"verification_failed"|"could_not_launch_installer"}} UpdateInstallAnswer
 */

// ---- network, cartridge

export {};
