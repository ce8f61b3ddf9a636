-- Ostrel2 inside Ardour, driven headless by Ardour's Lua session tool with the dummy audio backend:
-- Ardour finds the bundle, puts the effect on a track, reads its parameters and latency, records
-- noise from the dummy backend and bounces it through the effect.
-- Usage: ardour7-lua ostrel2_in_ardour.lua SESSION_FOLDER
-- Prints "OSTREL2-ARDOUR: PASS" and exits 0, or prints the failed checks and exits 1.

local sessionFolder = assert (arg[1], "usage: ostrel2_in_ardour.lua SESSION_FOLDER")
local sampleRate = 48000
local failures = 0

local function check (condition, message)
	if condition then
		print ("ok   " .. message)
	else
		print ("FAIL " .. message)
		failures = failures + 1
	end
	return condition
end

local function finish ()
	if Session then close_session () end
	if failures == 0 then
		print ("OSTREL2-ARDOUR: PASS")
		os.exit (0)
	end
	print ("OSTREL2-ARDOUR: " .. failures .. " check(s) failed")
	os.exit (1)
end

-- The dummy backend's inputs generate test signals; white noise keeps the effect's silence gate open.
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
check (backend and backend:set_device_name ("Uniform White Noise") == 0, "dummy backend plays white noise")

create_session (sessionFolder, "ostrel2", sampleRate)
if not check (Session ~= nil, "session created at " .. sampleRate .. " Hz") then finish () end

-- Discovery: the VST3 scanner put the bundle into Ardour's plug-in cache.
local info = nil
for p in ARDOUR.LuaAPI.list_plugins ():iter () do
	if p.type == ARDOUR.PluginType.VST3 and p.name == "Ostrel2" then info = p end
end
if not check (info ~= nil, "Ardour lists the VST3 plug-in Ostrel2") then finish () end
check (info.creator == "brelvane", "vendor is brelvane (" .. info.creator .. ")")
check (info.category == "Fx|Restoration", "category is Fx|Restoration (" .. info.category .. ")")
check (info.unique_id == "ABCDEF019182FAEB58717A6A5A515839", "class id " .. info.unique_id)

-- A mono track fed by the dummy backend's first capture port.
local track = Session:new_audio_track (1, 1, nil, 1, "Noise", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
if not check (track ~= nil, "mono audio track created") then finish () end

local effect = ARDOUR.LuaAPI.new_plugin (Session, info.unique_id, ARDOUR.PluginType.VST3, "")
if not check (not effect:isnil (), "plug-in instantiated") then finish () end
check (track:add_processor_by_index (effect, 0, nil, true) == 0, "plug-in inserted on the track")

local insert = effect:to_insert ()
local plugin = insert:plugin (0)

-- Parameters, by their names as Ardour shows them.
local parameters = {}
for index = 0, plugin:parameter_count () - 1 do
	if plugin:parameter_is_input (index) then
		local _, descriptor = plugin:get_parameter_descriptor (index, ARDOUR.ParameterDescriptor ())
		local name = plugin:parameter_label (index)
		parameters[name] = { index = index, lower = descriptor[2].lower, upper = descriptor[2].upper, normal = descriptor[2].normal }
		print (string.format ("     parameter %d %s: %g .. %g, default %g", index, name,
			descriptor[2].lower, descriptor[2].upper, descriptor[2].normal))
	end
end
check (parameters["Sensitivity"] ~= nil, "parameter Sensitivity present")
check (parameters["Reduction"] ~= nil, "parameter Reduction present")
check (math.abs (parameters["Sensitivity"].normal - 49 / 99) < 1e-6, "Sensitivity defaults to 50 on 1..100 (normalised 49/99)")
check (parameters["Reduction"].normal == 1, "Reduction defaults to its maximum")
if not (parameters["Sensitivity"] and parameters["Reduction"]) then finish () end

-- Ardour waits for the engine to run the new processor once before its latency is settled.
ARDOUR.LuaAPI.usleep (200000)
local latency = insert:signal_latency ()
check (latency == 5120, "plug-in latency at 48 kHz is 5120 samples (" .. latency .. ")")
check (track:signal_latency () == latency, "the track's latency is the plug-in's (" .. track:signal_latency () .. ")")

-- Record two seconds of noise.
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (2500000)
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (500000)
track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

local recorded = nil
for region in track:playlist ():region_list ():iter () do recorded = region end
if not check (recorded ~= nil and recorded:length ():samples () > 2 * latency, "noise recorded on the track") then finish () end
local first = recorded:position ():samples ()
local last = first + recorded:length ():samples ()

local function readRegion (region)
	local readable = region:to_audioregion ():to_readable ()
	local length = readable:readable_length ()
	local memory = ARDOUR.DSP.DspShm (length)
	readable:read (memory:to_float (0), 0, length, 0)
	return memory:to_float (0):array (), length
end

local function bounce (endpoint, includeEndpoint, name)
	local region = track:bounce_range (first, last, ARDOUR.InterThreadInfo (), endpoint, includeEndpoint, name)
	return readRegion (region)
end

local function compare (a, b, length)
	local largest, energyA, energyDiff = 0, 0, 0
	for i = 1, length do
		local d = math.abs (a[i] - b[i])
		if d > largest then largest = d end
		energyA = energyA + a[i] * a[i]
		energyDiff = energyDiff + d * d
	end
	return largest, energyA, energyDiff
end

-- The reference: the same range bounced without any processing (it carries the region's fades).
local raw, rawLength = bounce (ARDOUR.LuaAPI.nil_proc (), false, "raw")
check (rawLength == last - first, "unprocessed bounce has the region's length")

-- No reduction allowed: Ardour's bounce compensates the reported latency, so the effect's output
-- must line up with its input sample for sample.
check (ARDOUR.LuaAPI.set_processor_param (effect, parameters["Reduction"].index, 0), "Reduction set to 0 dB")
local flat, flatLength = bounce (effect, true, "flat")
check (flatLength == rawLength, "the bounce has the region's length (" .. flatLength .. ")")
local largest, energy = compare (raw, flat, math.min (rawLength, flatLength))
check (energy > 0, "the recorded noise is not silent")
check (largest < 1e-3, string.format ("with 0 dB reduction the bounce equals the input, latency compensated (largest difference %.3g)", largest))

-- Full reduction allowed: the effect now changes the audio; nothing else about the path changed.
check (ARDOUR.LuaAPI.set_processor_param (effect, parameters["Reduction"].index, parameters["Reduction"].upper), "Reduction set to its maximum")
local reduced, reducedLength = bounce (effect, true, "reduced")
local _, noiseEnergy, differenceEnergy = compare (raw, reduced, math.min (rawLength, reducedLength))
check (differenceEnergy > 1e-4 * noiseEnergy, string.format ("with full reduction the output differs from the input (difference energy %.3g of %.3g)", differenceEnergy, noiseEnergy))

check (ARDOUR.LuaAPI.get_processor_param (effect, parameters["Reduction"].index, true) == parameters["Reduction"].upper, "Reduction reads back its maximum")
check (ARDOUR.LuaAPI.set_processor_param (effect, parameters["Sensitivity"].index, 1), "Sensitivity set to its maximum")
check (ARDOUR.LuaAPI.get_processor_param (effect, parameters["Sensitivity"].index, true) == 1, "Sensitivity reads back its maximum")

-- The plug-in's own bypass switch: the audio passes unchanged and the latency stays, so Ardour's
-- compensation still lines the output up with the input. (Deactivating the insert instead would
-- take the plug-in out of the signal path altogether.)
if check (parameters["Bypass"] ~= nil, "parameter Bypass present") then
	check (ARDOUR.LuaAPI.set_processor_param (effect, parameters["Bypass"].index, 1), "Bypass switched on")
	check (insert:signal_latency () == latency, "latency unchanged while bypassed (" .. insert:signal_latency () .. ")")
	local bypassed, bypassedLength = bounce (effect, true, "bypassed")
	local bypassLargest = compare (raw, bypassed, math.min (rawLength, bypassedLength))
	check (bypassLargest < 1e-3, string.format ("bypassed with full reduction the bounce equals the input (largest difference %.3g)", bypassLargest))
end

Session:save_state ("", false, false, false, false, false)
finish ()
