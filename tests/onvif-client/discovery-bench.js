// WS-Discovery of the npm onvif client for scripts/bench-discovery.sh, run
// only inside the test bed's host namespace: PROBES probes, one every PERIOD
// ms, from each named interface (its IPv4 address) to the WS-Discovery group.
// Prints the distinct devices (endpoint references) after each probe period,
// the time of the last device event, peak RSS and CPU time.
//   node discovery-bench.js PERIOD PROBES IFACE...
'use strict';
const { performance } = require('perf_hooks');
const onvif = require('onvif');

const period = Number(process.argv[2]);
const probes = Number(process.argv[3]);
const ifaces = process.argv.slice(4);
if (!(period > 0) || !(probes > 0) || ifaces.length === 0) {
	console.error('usage: node discovery-bench.js PERIOD PROBES IFACE...');
	process.exit(2);
}

const seen = new Set();
let lastMs = 0;
let errors = 0;
const t0 = performance.now();
onvif.Discovery.on('device', (cam) => {
	const match = cam && cam.probeMatches && cam.probeMatches.probeMatch;
	const ref = match && match.endpointReference && match.endpointReference.address;
	if (ref)
		seen.add(String(ref));
	lastMs = performance.now() - t0;
});
onvif.Discovery.on('error', () => { ++errors; });

function probe(k) {
	for (const device of ifaces)
		onvif.Discovery.probe({ device, resolve: false, timeout: period - 20 }, () => {});
	setTimeout(() => {
		console.log(`distinct_${k}=${seen.size}`);
		if (k < probes) {
			probe(k + 1);
			return;
		}
		const usage = process.resourceUsage();
		console.log(`distinct=${seen.size}`);
		console.log(`last_callback_ms=${lastMs.toFixed(1)}`);
		console.log(`peak_working_set_kb=${usage.maxRSS}`);
		console.log(`cpu_ms=${Math.round((usage.userCPUTime + usage.systemCPUTime) / 1000)}`);
		console.log(`errors=${errors}`);
		process.exit(0);
	}, period);
}
probe(1);
