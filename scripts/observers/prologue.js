(function(nativeWindow, nativeConfig) {
'use strict';
if (nativeWindow.top !== nativeWindow || !nativeConfig.origins.includes(location.origin)) return;
const globalThis = {};
