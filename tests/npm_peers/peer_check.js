// A UPnP peer written by others against Peerhop's device: node-ssdp searches the device type,
// upnp-device-client reads the descriptions, subscribes to the events and calls DiscoveryFile.
// Prints one JSON line with what it saw.
'use strict';
const Client = require('node-ssdp').Client;
const UPnPClient = require('upnp-device-client');

const [iface, deviceType, serviceId, params] = process.argv.slice(2);
const out = { found: false };
const finish = (code) => { console.log(JSON.stringify(out)); process.exit(code); };
setTimeout(() => finish(2), 15000);

const ssdp = new Client({ interfaces: [iface], explicitSocketBind: true });
let asked = false;
ssdp.on('response', (headers) => {
  if (asked || headers.ST !== deviceType) return;
  asked = true;
  out.found = true;
  out.location = headers.LOCATION;
  ssdp.stop();
  const device = new UPnPClient(headers.LOCATION);
  device.on('error', (e) => { out.error = 'event: ' + e.message; finish(1); });
  device.getDeviceDescription((err, desc) => {
    if (err) { out.error = 'description: ' + err.message; return finish(1); }
    out.deviceType = desc.deviceType;
    out.friendlyName = desc.friendlyName;
    device.getServiceDescription(serviceId, (err2, scpd) => {
      if (err2) { out.error = 'scpd: ' + err2.message; return finish(1); }
      out.actions = Object.keys(scpd.actions);
      out.variables = Object.keys(scpd.stateVariables);
      out.events = {};
      out.notifications = 0;
      device.subscribe(serviceId, (e) => {
        // This client reads only unprefixed <property> elements, so the namespaced propertyset of
        // a conforming device arrives as a notification without values.
        ++out.notifications;
        Object.assign(out.events, e);
        if (out.result === undefined && !out.calling) {
          out.calling = true;
          device.callAction(serviceId, 'DiscoveryFile', { params }, (err3, result) => {
            if (err3) { out.error = 'action: ' + err3.message; return finish(1); }
            out.result = result.result;
            device.unsubscribe(serviceId, () => {});
            finish(0);
          });
        }
      });
    });
  });
});
ssdp.search(deviceType);
setInterval(() => { if (!asked) ssdp.search(deviceType); }, 1000);
