#pragma once
// For its lifetime the cancellation token lent to a transport (the command's
// Ctrl+C) is taken off it, and lent again at its end: what runs meanwhile (an
// update past its first write, the reopening of the port after it) is not cut
// short.

#include "comm/QvxComm.h"

class TokenSetAside
{
public:
    explicit TokenSetAside(QvxComm &link)
        : link_(link)
        , lent_(link.token)
    {
        link_.clearCancellationToken();
    }
    ~TokenSetAside()
    {
        if (lent_)
            link_.setCancellationToken(lent_);
    }
    TokenSetAside(const TokenSetAside &) = delete;
    TokenSetAside &operator=(const TokenSetAside &) = delete;

private:
    QvxComm &link_;
    CancellationToken *lent_;
};
