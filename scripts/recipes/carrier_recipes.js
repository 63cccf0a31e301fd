// GENERATED FILE: carrier lookup recipes as data. Do not edit by hand.
//
// One recipe per carrier: the query types and reference patterns it accepts,
// the origins a lookup may touch, and the strategies (direct requests or a site
// flow in the carrier's own pages) with their page actions, capture rules and
// detail-stage rules. The same text runs in the recipe engines and in carrier
// pages; the recipe runtime reads these records. Everything is deep-frozen.
(function registerPortableCarrierRecipes(root) {
  "use strict";

  function deepFreeze(value) {
    if (value === null || typeof value !== "object" || Object.isFrozen(value)) {
      return value;
    }
    for (const key of Object.keys(value)) {
      deepFreeze(value[key]);
    }
    return Object.freeze(value);
  }

  const recipes = deepFreeze({
    "ANL": {
      "carrier": "ANL",
      "contractEpoch": 1,
      "id": "ANL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-result",
          "tracking-detail",
          "tracking-not-found",
          "tracking-direct-detail"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "cma-tracking-html"
      },
      "parserVersion": "0.6.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^[A-Z]{3}\\d{7}$",
          "booking": "^[A-Z]{3}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.ANL)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "anl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "cma-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "anl-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.ANL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection",
                "slot": "tracking-result"
              },
              {
                "contentType": "text/html",
                "endpointId": "anl-container-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.ANL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection article.result-card section.result-card--details:not(.is-hidden)",
                "slot": "tracking-detail"
              },
              {
                "contentType": "text/html",
                "endpointId": "anl-tracking-not-found-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.ANL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]",
                "slot": "tracking-not-found"
              },
              {
                "contentType": "text/html",
                "endpointId": "anl-direct-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.ANL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#trackingsearchsection",
                "slot": "tracking-direct-detail"
              }
            ],
            "detailStage": {
              "appearsIn": [
                "same-document"
              ],
              "detailSlot": "tracking-detail",
              "directSlot": "tracking-direct-detail",
              "listSlot": "tracking-result",
              "missSlot": "tracking-not-found",
              "reach": {
                "op": "press",
                "press": {
                  "selector": "section.result-card--actions label[for]",
                  "within": "article.result-card"
                }
              },
              "settles": {
                "data": {
                  "assignment": "options.responseData",
                  "fields": [
                    "ContainerReference",
                    "ContainerStatus",
                    "EstimatedTimeOfArrival",
                    "LastDischargePort",
                    "PlaceOfLoading",
                    "POD",
                    "PODDate",
                    "POL",
                    "POLDate"
                  ],
                  "lists": [
                    {
                      "field": "PastMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "CurrentMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "ProvisionalMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    }
                  ]
                },
                "filledBy": "#gridTrackingDetails tr.k-master-row",
                "placeholder": "div.loader",
                "selector": "section.result-card--details",
                "unfold": {
                  "filledBy": "tr.k-detail-row tr.k-master-row",
                  "press": "tbody > tr.k-master-row:first-child:not(.current) > td.k-hierarchy-cell > a[aria-label=\"Display Previous Moves\"]"
                },
                "withoutClass": "is-hidden"
              }
            },
            "startUrl": "@ORIGIN(site.ANL)@/ebusiness/tracking/search"
          }
        }
      ]
    },
    "APL": {
      "carrier": "APL",
      "contractEpoch": 1,
      "id": "APL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-result",
          "tracking-detail",
          "tracking-not-found",
          "tracking-direct-detail"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "cma-tracking-html"
      },
      "parserVersion": "0.6.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^[A-Z]{3}\\d{7}$",
          "booking": "^[A-Z]{3}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.APL)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "apl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "cma-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "apl-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.APL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection",
                "slot": "tracking-result"
              },
              {
                "contentType": "text/html",
                "endpointId": "apl-container-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.APL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection article.result-card section.result-card--details:not(.is-hidden)",
                "slot": "tracking-detail"
              },
              {
                "contentType": "text/html",
                "endpointId": "apl-tracking-not-found-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.APL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]",
                "slot": "tracking-not-found"
              },
              {
                "contentType": "text/html",
                "endpointId": "apl-direct-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.APL)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#trackingsearchsection",
                "slot": "tracking-direct-detail"
              }
            ],
            "detailStage": {
              "appearsIn": [
                "same-document"
              ],
              "detailSlot": "tracking-detail",
              "directSlot": "tracking-direct-detail",
              "listSlot": "tracking-result",
              "missSlot": "tracking-not-found",
              "reach": {
                "op": "press",
                "press": {
                  "selector": "section.result-card--actions label[for]",
                  "within": "article.result-card"
                }
              },
              "settles": {
                "data": {
                  "assignment": "options.responseData",
                  "fields": [
                    "ContainerReference",
                    "ContainerStatus",
                    "EstimatedTimeOfArrival",
                    "LastDischargePort",
                    "PlaceOfLoading",
                    "POD",
                    "PODDate",
                    "POL",
                    "POLDate"
                  ],
                  "lists": [
                    {
                      "field": "PastMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "CurrentMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "ProvisionalMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    }
                  ]
                },
                "filledBy": "#gridTrackingDetails tr.k-master-row",
                "placeholder": "div.loader",
                "selector": "section.result-card--details",
                "unfold": {
                  "filledBy": "tr.k-detail-row tr.k-master-row",
                  "press": "tbody > tr.k-master-row:first-child:not(.current) > td.k-hierarchy-cell > a[aria-label=\"Display Previous Moves\"]"
                },
                "withoutClass": "is-hidden"
              }
            },
            "startUrl": "@ORIGIN(site.APL)@/ebusiness/tracking/search"
          }
        }
      ]
    },
    "CKL": {
      "carrier": "CKL",
      "contractEpoch": 1,
      "id": "CKL.lookup",
      "normalize": {
        "evidenceSlots": [
          "container-response",
          "schedule-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "ckl-tracking"
      },
      "parserVersion": "0.1.1",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:CKCO[A-Z]{2,3}\\d{7}|[A-Z]{2,3}\\d{7})$",
          "booking": "^(?:CKCO[A-Z]{2,3}\\d{7}|[A-Z]{2,3}\\d{7})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.CKL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "ckl-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "ckl-container",
                  "method": "POST",
                  "slot": "container-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "ckl-schedule",
                  "method": "POST",
                  "optional": true,
                  "slot": "schedule-response"
                }
              ],
              "hookId": "ckl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "ckl-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "ckl-container",
                  "method": "POST",
                  "slot": "container-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "ckl-schedule",
                  "method": "POST",
                  "optional": true,
                  "slot": "schedule-response"
                }
              ],
              "hookId": "ckl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "CMA": {
      "carrier": "CMA",
      "contractEpoch": 1,
      "id": "CMA.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-result",
          "tracking-detail",
          "tracking-not-found",
          "tracking-direct-detail"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "cma-tracking-html"
      },
      "parserVersion": "0.6.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:CMDU\\d{10}|AEL\\d{7})$",
          "booking": "^[A-Z]{3}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.CMA)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "cma-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "cma-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "cma-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CMA)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection",
                "slot": "tracking-result"
              },
              {
                "contentType": "text/html",
                "endpointId": "cma-container-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CMA)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection article.result-card section.result-card--details:not(.is-hidden)",
                "slot": "tracking-detail"
              },
              {
                "contentType": "text/html",
                "endpointId": "cma-tracking-not-found-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CMA)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]",
                "slot": "tracking-not-found"
              },
              {
                "contentType": "text/html",
                "endpointId": "cma-direct-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CMA)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#trackingsearchsection",
                "slot": "tracking-direct-detail"
              }
            ],
            "detailStage": {
              "appearsIn": [
                "same-document"
              ],
              "detailSlot": "tracking-detail",
              "directSlot": "tracking-direct-detail",
              "listSlot": "tracking-result",
              "missSlot": "tracking-not-found",
              "reach": {
                "op": "press",
                "press": {
                  "selector": "section.result-card--actions label[for]",
                  "within": "article.result-card"
                }
              },
              "settles": {
                "data": {
                  "assignment": "options.responseData",
                  "fields": [
                    "ContainerReference",
                    "ContainerStatus",
                    "EstimatedTimeOfArrival",
                    "LastDischargePort",
                    "PlaceOfLoading",
                    "POD",
                    "PODDate",
                    "POL",
                    "POLDate"
                  ],
                  "lists": [
                    {
                      "field": "PastMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "CurrentMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "ProvisionalMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    }
                  ]
                },
                "filledBy": "#gridTrackingDetails tr.k-master-row",
                "placeholder": "div.loader",
                "selector": "section.result-card--details",
                "unfold": {
                  "filledBy": "tr.k-detail-row tr.k-master-row",
                  "press": "tbody > tr.k-master-row:first-child:not(.current) > td.k-hierarchy-cell > a[aria-label=\"Display Previous Moves\"]"
                },
                "withoutClass": "is-hidden"
              }
            },
            "startUrl": "@ORIGIN(site.CMA)@/ebusiness/tracking/search"
          }
        }
      ]
    },
    "CNC": {
      "carrier": "CNC",
      "contractEpoch": 1,
      "id": "CNC.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-result",
          "tracking-detail",
          "tracking-not-found",
          "tracking-direct-detail"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "cma-tracking-html"
      },
      "parserVersion": "0.6.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^[A-Z]{3}\\d{7}$",
          "booking": "^[A-Z]{3}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.CNC)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "cnc-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "cma-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "cnc-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CNC)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection",
                "slot": "tracking-result"
              },
              {
                "contentType": "text/html",
                "endpointId": "cnc-container-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CNC)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#multiresultssection article.result-card section.result-card--details:not(.is-hidden)",
                "slot": "tracking-detail"
              },
              {
                "contentType": "text/html",
                "endpointId": "cnc-tracking-not-found-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CNC)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]",
                "slot": "tracking-not-found"
              },
              {
                "contentType": "text/html",
                "endpointId": "cnc-direct-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.CNC)@",
                "pagePaths": [
                  "/ebusiness/tracking/search",
                  "/ebusiness/tracking/search/"
                ],
                "selector": "main#shipmenttracking section#trackingsearchsection",
                "slot": "tracking-direct-detail"
              }
            ],
            "detailStage": {
              "appearsIn": [
                "same-document"
              ],
              "detailSlot": "tracking-detail",
              "directSlot": "tracking-direct-detail",
              "listSlot": "tracking-result",
              "missSlot": "tracking-not-found",
              "reach": {
                "op": "press",
                "press": {
                  "selector": "section.result-card--actions label[for]",
                  "within": "article.result-card"
                }
              },
              "settles": {
                "data": {
                  "assignment": "options.responseData",
                  "fields": [
                    "ContainerReference",
                    "ContainerStatus",
                    "EstimatedTimeOfArrival",
                    "LastDischargePort",
                    "PlaceOfLoading",
                    "POD",
                    "PODDate",
                    "POL",
                    "POLDate"
                  ],
                  "lists": [
                    {
                      "field": "PastMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "CurrentMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    },
                    {
                      "field": "ProvisionalMoves",
                      "keeps": [
                        "Date",
                        "Location",
                        "LocationCode",
                        "LocationTerminal",
                        "ModeOfTransport",
                        "State",
                        "Status",
                        "StatusDescription",
                        "Vessel",
                        "VesselCode",
                        "VesselId",
                        "Voyage"
                      ]
                    }
                  ]
                },
                "filledBy": "#gridTrackingDetails tr.k-master-row",
                "placeholder": "div.loader",
                "selector": "section.result-card--details",
                "unfold": {
                  "filledBy": "tr.k-detail-row tr.k-master-row",
                  "press": "tbody > tr.k-master-row:first-child:not(.current) > td.k-hierarchy-cell > a[aria-label=\"Display Previous Moves\"]"
                },
                "withoutClass": "is-hidden"
              }
            },
            "startUrl": "@ORIGIN(site.CNC)@/ebusiness/tracking/search"
          }
        }
      ]
    },
    "DJSL": {
      "carrier": "DJSL",
      "contractEpoch": 1,
      "id": "DJSL.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "schedule-response",
          "timeline-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "djsl-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "booking": "^(?:DJSC[A-Z0-9]{12})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.DJSL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "djsl-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-schedule",
                  "method": "POST",
                  "slot": "schedule-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "djsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "djsl-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-schedule",
                  "method": "POST",
                  "slot": "schedule-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "djsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "djsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "DYS": {
      "carrier": "DYS",
      "contractEpoch": 1,
      "id": "DYS.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "timeline-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "dys-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:PCSL[A-Z0-9]{12})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.DYS)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "dys-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "dys-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "dys-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "dys-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "dys-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "dys-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "dys-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "dys-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "EVG": {
      "carrier": "EVG",
      "contractEpoch": 1,
      "id": "EVG.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "evg-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:EGLV\\d{12}|\\d{12})$",
          "booking": "^(?:\\d{12})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.EVG)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "evg-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "evg-tracking",
                  "method": "POST",
                  "slot": "tracking-response"
                }
              ],
              "hookId": "evg-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "evg-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "evg-tracking",
                  "method": "POST",
                  "slot": "tracking-response"
                }
              ],
              "hookId": "evg-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "GSL": {
      "carrier": "GSL",
      "contractEpoch": 1,
      "id": "GSL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-json"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "gsl-tracking"
      },
      "parserVersion": "0.1.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^[A-Z]{7}\\d{6,10}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.GSL)@"
        ],
        "allowedRequestOrigins": [
          "@ORIGIN(site.GSL)@"
        ],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": [
          "@ORIGIN(site.GSL)@"
        ],
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "gsl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "gsl-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentTypes": [
                  "application/json"
                ],
                "endpointId": "gsl-track-shipment",
                "kind": "capture-response",
                "method": "POST",
                "origin": "@ORIGIN(site.GSL)@",
                "pathPrefix": "/api/cms",
                "slot": "tracking-json"
              }
            ],
            "startUrl": "@ORIGIN(site.GSL)@/tools/track_shipment"
          }
        }
      ]
    },
    "HAL": {
      "carrier": "HAL",
      "contractEpoch": 1,
      "id": "HAL.lookup",
      "normalize": {
        "evidenceSlots": [
          "booking-gate-response",
          "detail-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "hal-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:HASL[A-Z0-9]{12})$",
          "booking": "^(?:HASL[A-Z0-9]{12})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.HAL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "hal-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "hal-detail",
                  "method": "GET",
                  "slot": "detail-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "hal-booking-gate",
                  "method": "GET",
                  "optional": true,
                  "slot": "booking-gate-response"
                }
              ],
              "hookId": "hal-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "hal-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "hal-detail",
                  "method": "GET",
                  "slot": "detail-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "hal-booking-gate",
                  "method": "GET",
                  "optional": true,
                  "slot": "booking-gate-response"
                }
              ],
              "hookId": "hal-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "HLC": {
      "carrier": "HLC",
      "contractEpoch": 1,
      "id": "HLC.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-result",
          "tracking-detail"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "hlc-tracking-html"
      },
      "parserVersion": "0.4.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^HLCU(?:\\d{8}|[A-Z]{3}\\d{9})$",
          "booking": "^\\d{8}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.2.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.HLC)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "hlc-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "hlc-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "hlc-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.HLC)@",
                "selector": "#tracing_by_booking_f:has(table.hl-tbl.single-select)",
                "slot": "tracking-result"
              },
              {
                "contentType": "text/html",
                "endpointId": "hlc-tracking-detail-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.HLC)@",
                "selector": "#tracing_by_booking_f:has(table.hl-tbl):not(:has(table.hl-tbl.single-select))",
                "slot": "tracking-detail"
              }
            ],
            "nativeChallengeResume": "interrupted-stage-twice",
            "nativeChallengeReveal": {
              "afterMs": 8000
            },
            "startUrl": "@ORIGIN(site.HLC)@/en/online-business/track/track-by-booking-solution.html"
          }
        }
      ]
    },
    "IAL": {
      "carrier": "IAL",
      "contractEpoch": 1,
      "id": "IAL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-dom",
          "tracking-detail",
          "tracking-history"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "ial-tracking"
      },
      "parserVersion": "0.5.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\\d{3}G\\d{6})$",
          "booking": "^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\\d{3}G\\d{6})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.IAL)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": [
          "@ORIGIN(site.IAL)@"
        ],
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "ial-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "ial-cargo-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "ial-container-list",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.IAL)@",
                "selector": ".m-table-group table, table",
                "slot": "tracking-dom"
              },
              {
                "contentType": "text/html",
                "endpointId": "ial-container-detail",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.IAL)@",
                "selector": "section.sect-general.search .main-group",
                "slot": "tracking-detail"
              },
              {
                "contentType": "text/html",
                "endpointId": "ial-container-history",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.IAL)@",
                "selector": "table",
                "slot": "tracking-history"
              }
            ],
            "startUrl": "@ORIGIN(site.IAL)@/Service/Form?servicetype=0"
          }
        }
      ]
    },
    "KMTC": {
      "carrier": "KMTC",
      "contractEpoch": 1,
      "id": "KMTC.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "detail-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "kmtc-tracking"
      },
      "parserVersion": "1.9.2",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch",
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:KMTC[A-Z]{3,4}\\d{6,8}|[A-Z]{3,4}\\d{6,8})$",
          "booking": "^(?:(?:KR|CN)\\d{8})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.KMTC)@"
        ],
        "allowedRequestOrigins": [
          "@ORIGIN(api.KMTC)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "kmtc-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "kmtc-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "kmtc-detail",
                  "method": "GET",
                  "optional": true,
                  "slot": "detail-response"
                }
              ],
              "hookId": "kmtc-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "kmtc-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "kmtc-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "kmtc-detail",
                  "method": "GET",
                  "optional": true,
                  "slot": "detail-response"
                }
              ],
              "hookId": "kmtc-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "extension-site-flow-capture",
          "credentials": "site-owned",
          "executionScope": "house",
          "id": "kmtc-house-page-request-v1",
          "page": {
            "actions": [
              {
                "hookId": "kmtc-page-search-v1",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentTypes": [
                  "application/json",
                  "text/plain"
                ],
                "endpointId": "kmtc-page-search",
                "kind": "capture-response",
                "method": "POST",
                "origin": "@ORIGIN(api.KMTC)@",
                "pathPrefix": "/trans/trans/cargo-tracking/",
                "slot": "search-response"
              },
              {
                "contentTypes": [
                  "application/json",
                  "text/plain"
                ],
                "endpointId": "kmtc-page-detail",
                "kind": "capture-response",
                "method": "GET",
                "origin": "@ORIGIN(api.KMTC)@",
                "pathPrefix": "/trans/trans/cargo-tracking/",
                "slot": "detail-response"
              }
            ],
            "startUrl": "@ORIGIN(site.KMTC)@/index.html#/cargo-tracking"
          },
          "routing": {
            "additionalCapabilities": [
              "page.form"
            ],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "site-owned",
            "interaction": "none",
            "maxExecutionMs": 35000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking"
            ],
            "sessionScope": "site-owned",
            "validators": [
              "QUOLVAT_KMTC_PAGE_SEARCH.run",
              "QUOLVAT_KMTC_PAGE_RESULT"
            ]
          }
        }
      ]
    },
    "MAERSK": {
      "carrier": "MAERSK",
      "contractEpoch": 1,
      "id": "MAERSK.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "maersk-tracking"
      },
      "parserVersion": "0.3.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture",
          "worker-playwright"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^\\d{9}$",
          "booking": "^\\d{9}$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          },
          {
            "op": "strip-exact-prefix",
            "prefixes": [
              "MAEU"
            ],
            "queryTypes": [
              "bl",
              "booking"
            ]
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.1",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.MAERSK)@"
        ],
        "allowedRequestOrigins": [
          "@ORIGIN(api.MAERSK)@"
        ],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "maersk-extension-site-flow",
          "page": {
            "actions": [],
            "captures": [
              {
                "contentTypes": [
                  "application/json"
                ],
                "endpointId": "maersk-synergy-tracking",
                "kind": "capture-response",
                "method": "GET",
                "origin": "@ORIGIN(api.MAERSK)@",
                "pathPrefix": "/synergy/tracking/",
                "slot": "tracking-response"
              }
            ],
            "startUrl": "@ORIGIN(site.MAERSK)@/tracking/{reference}"
          }
        },
        {
          "capability": "worker-playwright",
          "id": "maersk-worker-site-flow",
          "page": {
            "actions": [
              {
                "op": "wait-selector",
                "selector": "[data-track-input=\"track\"]",
                "timeoutMs": 5000
              },
              {
                "op": "set-input",
                "selector": "[data-track-input=\"track\"]",
                "valueFrom": "normalized-reference"
              },
              {
                "op": "click",
                "selector": "[data-track-button=\"track\"]"
              }
            ],
            "captures": [
              {
                "contentTypes": [
                  "application/json"
                ],
                "endpointId": "maersk-synergy-tracking",
                "kind": "capture-response",
                "method": "GET",
                "origin": "@ORIGIN(api.MAERSK)@",
                "pathPrefix": "/synergy/tracking/",
                "slot": "tracking-response"
              }
            ],
            "startUrl": "@ORIGIN(site.MAERSK)@/"
          }
        }
      ]
    },
    "NSL": {
      "carrier": "NSL",
      "contractEpoch": 1,
      "id": "NSL.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "timeline-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "nsl-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:NSSL[A-Z0-9]{12})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.NSL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "nsl-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "nsl-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "nsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "nsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "nsl-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "nsl-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "nsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "nsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "ONE": {
      "carrier": "ONE",
      "contractEpoch": 1,
      "id": "ONE.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "voyage-response",
          "cop-events-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "one-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:ONEY(?:[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7}|\\d{2}[A-Z]{2}\\d{6})|[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})$",
          "booking": "^(?:ONEY(?:[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})|[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.ONE)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "one-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-voyage",
                  "method": "GET",
                  "optional": true,
                  "slot": "voyage-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-cop-events",
                  "method": "GET",
                  "optional": true,
                  "slot": "cop-events-response"
                }
              ],
              "hookId": "one-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "one-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-voyage",
                  "method": "GET",
                  "optional": true,
                  "slot": "voyage-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "one-cop-events",
                  "method": "GET",
                  "optional": true,
                  "slot": "cop-events-response"
                }
              ],
              "hookId": "one-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "OOCL": {
      "carrier": "OOCL",
      "contractEpoch": 1,
      "id": "OOCL.lookup",
      "lookupAvailability": "implementation_pending",
      "normalize": {
        "evidenceSlots": [
          "tracking-result"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "oocl-tracking-html"
      },
      "parserVersion": "0.1.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^\\d{10}$",
          "booking": "^\\d{10}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          },
          {
            "op": "strip-exact-prefix",
            "prefixes": [
              "OOLU"
            ],
            "queryTypes": [
              "bl"
            ]
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.OOCL)@",
          "@ORIGIN(site.OOCL.moc)@",
          "@ORIGIN(site.OOCL.ebiz)@",
          "@ORIGIN(site.OOCL.cargo)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "oocl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "oocl-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "oocl-tracking-result-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.OOCL.moc)@",
                "selector": "form[action*='ct_result_booking'], [id*='ct_result_booking']",
                "slot": "tracking-result"
              }
            ],
            "startUrl": "@ORIGIN(site.OOCL)@/eng/Pages/default.aspx"
          }
        }
      ]
    },
    "PCSL": {
      "carrier": "PCSL",
      "contractEpoch": 1,
      "id": "PCSL.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "timeline-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "pcsl-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:[A-Z][A-Z0-9]{8,12}|PCLU[A-Z0-9]{9,13})$",
          "booking": "^(?:[A-Z][A-Z0-9]{8,12}|PCLU[A-Z0-9]{9,13})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.PCSL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "pcsl-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "pcsl-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "pcsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "pcsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "pcsl-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "pcsl-search",
                  "method": "POST",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "pcsl-timeline",
                  "method": "POST",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "pcsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "RCL": {
      "carrier": "RCL",
      "contractEpoch": 1,
      "id": "RCL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-json"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "rcl-tracking"
      },
      "parserVersion": "0.3.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?=.{8,18}$)[A-Z]{3,4}[A-Z0-9]+$",
          "booking": "^(?=.{8,18}$)[A-Z]{3,4}[A-Z0-9]+$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.RCL)@"
        ],
        "allowedRequestOrigins": [
          "@ORIGIN(site.RCL)@"
        ],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": [
          "@ORIGIN(site.RCL)@"
        ],
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "rcl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "rcl-reference-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentTypes": [
                  "application/json"
                ],
                "endpointId": "rcl-cargo-tracking",
                "kind": "capture-response",
                "method": "POST",
                "origin": "@ORIGIN(site.RCL)@",
                "pathPrefix": "/CargoTracking/cargoApi/cargoTracking",
                "slot": "tracking-json"
              }
            ],
            "startUrl": "@ORIGIN(site.RCL)@/CargoTracking/"
          }
        }
      ]
    },
    "SITC": {
      "carrier": "SITC",
      "contractEpoch": 1,
      "id": "SITC.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "movement-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "sitc-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:SIT[A-Z][A-Z0-9]{10})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.SITC)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "sitc-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sitc-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sitc-movement",
                  "method": "POST",
                  "optional": true,
                  "slot": "movement-response"
                }
              ],
              "hookId": "sitc-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "sitc-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sitc-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sitc-movement",
                  "method": "POST",
                  "optional": true,
                  "slot": "movement-response"
                }
              ],
              "hookId": "sitc-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "SML": {
      "carrier": "SML",
      "contractEpoch": 1,
      "id": "SML.lookup",
      "normalize": {
        "evidenceSlots": [
          "search-response",
          "schedule-response",
          "timeline-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "sm-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:SMLM[A-Z0-9]{12}|[A-Z]{3}[A-Z0-9]{9})$",
          "booking": "^(?:SMLM[A-Z0-9]{12}|[A-Z]{3}[A-Z0-9]{9})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.SML)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "sml-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-schedule",
                  "method": "GET",
                  "optional": true,
                  "slot": "schedule-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-timeline",
                  "method": "GET",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "sml-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "sml-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-search",
                  "method": "GET",
                  "slot": "search-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-schedule",
                  "method": "GET",
                  "optional": true,
                  "slot": "schedule-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "sml-timeline",
                  "method": "GET",
                  "optional": true,
                  "slot": "timeline-response"
                }
              ],
              "hookId": "sml-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "SNKO": {
      "carrier": "SNKO",
      "contractEpoch": 1,
      "id": "SNKO.lookup",
      "normalize": {
        "evidenceSlots": [
          "detail-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "snko-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:SNKO\\d{12}|\\d{12})$",
          "booking": "^(?:SNKO\\d{12}|\\d{12})$",
          "cntr": "^[A-Z]{4}\\d{7}$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking",
          "cntr"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.SNKO)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "snko-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "bl",
              "booking",
              "cntr"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "snko-detail",
                  "method": "GET",
                  "slot": "detail-response"
                }
              ],
              "hookId": "snko-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "snko-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "text/html"
                  ],
                  "endpointId": "snko-detail",
                  "method": "GET",
                  "slot": "detail-response"
                }
              ],
              "hookId": "snko-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "TSL": {
      "carrier": "TSL",
      "contractEpoch": 1,
      "id": "TSL.lookup",
      "normalize": {
        "evidenceSlots": [
          "captcha-response",
          "lookup-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "tsl-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?:\\d{12})$",
          "booking": "^(?:\\d{12})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.TSL)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "tsl-extension-direct",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "tsl-captcha",
                  "method": "GET",
                  "optional": true,
                  "slot": "captcha-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "tsl-lookup",
                  "method": "POST",
                  "optional": true,
                  "slot": "lookup-response"
                }
              ],
              "hookId": "tsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "tsl-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "tsl-captcha",
                  "method": "GET",
                  "optional": true,
                  "slot": "captcha-response"
                },
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "tsl-lookup",
                  "method": "POST",
                  "optional": true,
                  "slot": "lookup-response"
                }
              ],
              "hookId": "tsl-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    },
    "WHL": {
      "carrier": "WHL",
      "contractEpoch": 1,
      "id": "WHL.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-dom",
          "tracking-detail",
          "tracking-documents"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "whl-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-site-flow-capture"
        ],
        "foregroundOnlyCapabilities": [
          "extension-site-flow-capture"
        ],
        "routeClass": "extension_required",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "bl": "^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\\d{3}G\\d{6})$",
          "booking": "^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\\d{3}G\\d{6})$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "bl",
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [
          "@ORIGIN(site.WHL)@"
        ],
        "allowedRequestOrigins": [],
        "credentials": "site-owned",
        "maxResponseBytes": 1000000,
        "redirects": [
          "@ORIGIN(site.WHL)@"
        ],
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-site-flow-capture",
          "id": "whl-extension-site-flow",
          "page": {
            "actions": [
              {
                "hookId": "whl-quick-form",
                "op": "hook"
              }
            ],
            "captures": [
              {
                "contentType": "text/html",
                "endpointId": "whl-tracking-documents-dom",
                "kind": "capture-target-dom",
                "pageOrigin": "@ORIGIN(site.WHL)@",
                "selector": "table.tbl-list",
                "slot": "tracking-documents"
              }
            ],
            "nativeChallengeResubmit": "once-on-form-return",
            "startUrl": "@ORIGIN(site.WHL)@/"
          }
        }
      ]
    },
    "YML": {
      "carrier": "YML",
      "contractEpoch": 1,
      "id": "YML.lookup",
      "normalize": {
        "evidenceSlots": [
          "tracking-response"
        ],
        "outputSchema": "normalized-booking-detail/v1",
        "parserId": "yml-tracking"
      },
      "parserVersion": "0.2.0",
      "policy": {
        "anonymousOnly": true,
        "fallbackOrder": [
          "extension-direct-fetch",
          "worker-http"
        ],
        "foregroundOnlyCapabilities": [
          "extension-direct-fetch"
        ],
        "routeClass": "extension_preferred",
        "semanticMissIsTerminal": true
      },
      "query": {
        "acceptedPatternsByType": {
          "booking": "^(?:(?:N\\d{9}|YM(?:JA|LU)[A-Z0-9]+))$"
        },
        "normalize": [
          {
            "op": "trim"
          },
          {
            "op": "uppercase"
          },
          {
            "characters": [
              "space",
              "hyphen"
            ],
            "op": "remove-separators"
          }
        ],
        "supportedTypes": [
          "booking"
        ]
      },
      "recipeVersion": "1.0.0",
      "security": {
        "allowedPageOrigins": [],
        "allowedRequestOrigins": [
          "@ORIGIN(api.YML)@"
        ],
        "credentials": "omit",
        "maxResponseBytes": 1000000,
        "redirects": "deny",
        "relay": "response-body-only"
      },
      "strategies": [
        {
          "capability": "extension-direct-fetch",
          "id": "yml-extension-direct",
          "routing": {
            "additionalCapabilities": [],
            "captureContractVersion": 1,
            "frameScope": "top",
            "headerPolicy": "static-only",
            "interaction": "none",
            "maxExecutionMs": 10000,
            "opaqueHooksDeclared": true,
            "queryTypes": [
              "booking"
            ],
            "sessionScope": "none",
            "validators": [
              "QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest",
              "QUOLVAT_DIRECT_FETCH_RUNTIME.run"
            ]
          },
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "yml-tracking",
                  "method": "GET",
                  "slot": "tracking-response"
                }
              ],
              "hookId": "yml-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        },
        {
          "capability": "worker-http",
          "id": "yml-worker-http",
          "steps": [
            {
              "captures": [
                {
                  "contentTypes": [
                    "application/json",
                    "text/json",
                    "text/plain"
                  ],
                  "endpointId": "yml-tracking",
                  "method": "GET",
                  "slot": "tracking-response"
                }
              ],
              "hookId": "yml-direct-flow-v1",
              "op": "carrier-http-flow"
            }
          ]
        }
      ]
    }
  });

  root.QUOLVAT_PORTABLE_CARRIER_RECIPES = recipes;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = recipes;
  }
})(globalThis);
