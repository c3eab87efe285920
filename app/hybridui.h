// The UI classes that join AppUI with the callback interfaces: KelvaneUI
// (the serverless network and the transfers) and HybridUI (both networks),
// the base of the console UI object. They add no operation of their own
// and join only the core's interfaces, so the remote UI, below the client,
// forwards to the console object through them.
#pragma once

#include "app/appui.h"
#include "app/uicallbacks.h"

class KelvaneUI : public AppUI, public TransferUI, public GrelmUI {};

class HybridUI : public ServerUI, public KelvaneUI {};
