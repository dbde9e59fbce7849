// Runs the npm onvif client against one simulated device and prints one JSON
// line per step. Only for the test bed: every address the client is about to
// reach (including one it follows after setNetworkInterfaces) must lie in a
// network given with --allow, else the step fails without a request.
//
//   node check.js '{"host": "10.77.1.10", "user": "admin", "password": "1234",
//                   "wsse": true, "allow": ["10.77.1.0/24", "10.77.2.0/24"],
//                   "steps": ["connect", "info", "interfaces", "protocols",
//                             "reboot", "factory:soft", "factory:hard",
//                             "setip:eth0:10.77.1.25:24", "time"],
//                   "setup": ["connect"], "repeat": 1, "quiet": false}'
// With "ca": PEM FILE it speaks HTTPS (port 443 unless "port" says otherwise)
// and trusts that certificate only.
'use strict';

const fs = require('fs');
const { Cam } = require('onvif');

const opts = JSON.parse(process.argv[2]);

function inNet(ip, net) {
	const [base, bits] = net.split('/');
	const num = (a) => a.split('.').reduce((n, o) => n * 256 + Number(o), 0);
	if (!/^\d+\.\d+\.\d+\.\d+$/.test(ip)) {
		return false;
	}
	const mask = bits === '0' ? 0 : (0xFFFFFFFF << (32 - Number(bits))) >>> 0;
	return ((num(ip) & mask) >>> 0) === ((num(base) & mask) >>> 0);
}

function allowed(host) {
	return (opts.allow || []).some((net) => inNet(host, net));
}

// Refuse any request to an address outside the bed, whatever the device said.
const sendRequest = Cam.prototype._requestPart2;
Cam.prototype._requestPart2 = function(options, callback) {
	const host = options.url && options.url.hostname ? options.url.hostname : this.hostname;
	if (!allowed(host)) {
		return callback(new Error('address outside the test bed: ' + host));
	}
	return sendRequest.call(this, options, callback);
};

const cam = new Cam({
	hostname: opts.host,
	port: opts.port || (opts.ca ? 443 : 80),
	username: opts.user,
	password: opts.password,
	useWSSecurity: opts.wsse !== false,
	timeout: opts.timeout || 10000,
	autoconnect: false,
	preserveAddress: false,
	useSecure: !!opts.ca,
	secureOpts: opts.ca ? { ca: fs.readFileSync(opts.ca) } : {},
});

function call(step, done) {
	const [name, ...rest] = step.split(':');
	const finish = (err, data) => done(err, data);
	switch (name) {
	case 'connect':
		return cam.connect((err) => finish(err, { uri: Object.keys(cam.uri || {}).sort(), timeShift: cam.timeShift }));
	case 'time':
		return cam.getSystemDateAndTime((err, date) => finish(err, date ? date.toISOString() : null));
	case 'info':
		return cam.getDeviceInformation(finish);
	case 'interfaces':
		return cam.getNetworkInterfaces(finish);
	case 'protocols':
		return cam.getNetworkProtocols(finish);
	case 'reboot':
		return cam.systemReboot(finish);
	case 'factory':
		return cam.setSystemFactoryDefault(rest[0] === 'hard', (err) => finish(err, rest[0]));
	case 'setip':
		return cam.setNetworkInterfaces({
			interfaceToken: rest[0],
			networkInterface: {
				enabled: true,
				IPv4: { enabled: true, DHCP: false, manual: { address: rest[1], prefixLength: Number(rest[2]) } },
			},
		}, (err, data) => finish(err, { reply: data, hostname: cam.hostname }));
	default:
		return finish(new Error('unknown step ' + step));
	}
}

// "setup" steps run once first; "ms" of the last line counts the others only.
const setup = opts.setup || [];
const steps = [...setup];
for (let r = 0; r < (opts.repeat || 1); r++) {
	steps.push(...opts.steps);
}

let started = process.hrtime.bigint();
let i = 0;
function next() {
	if (i === setup.length) {
		started = process.hrtime.bigint();
	}
	if (i >= steps.length) {
		const ms = Number(process.hrtime.bigint() - started) / 1e6;
		process.stdout.write(JSON.stringify({ done: true, steps: steps.length, ms }) + '\n');
		return;
	}
	const step = steps[i++];
	const t0 = process.hrtime.bigint();
	call(step, (err, data) => {
		const line = { step, ok: !err, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
		if (err) {
			line.error = String(err.message || err);
		} else if (!opts.quiet) {
			line.data = data;
		}
		process.stdout.write(JSON.stringify(line) + '\n');
		setImmediate(next);
	});
}
next();
